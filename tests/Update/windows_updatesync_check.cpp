// The updater's copy of the state-folder seam goes through the same check
// as the player's and the launcher's.
#define TONVALE_CHECK_UPDATE_SYNC
#include "../Util/windows_durablesync_check.cpp"
