#pragma once

// The names the player and the launcher meet under, in one place. Both
// programs include this header (names only, no code: the programs still
// share no code); each keeps its own copy of the segment's layout, and a test
// (tests/Launcher/tst_launchercontract.cpp) fails when the two differ.
namespace LauncherContract {

// The launcher's shared segment, a file of this name in the run-time folder
// (its native key).
constexpr char kSegmentName[] = "TonvaleLauncher";

// The key of a program folder starts so, followed by 16 hex digits of the
// MD5 of its canonical path; the files below are named key + suffix in the
// run-time folder.
constexpr char kFolderKeyPrefix[] = "Tonvale-";
// The player's single-instance lock.
constexpr char kPlayerLockSuffix[] = ".lock";
// The launcher's lock: held while a launcher watches this folder's player.
constexpr char kLauncherLockSuffix[] = ".launcher.lock";
// The player's exit code, written as decimal text as it ends (a parent-less
// process has no exit code to collect).
constexpr char kExitRecordSuffix[] = ".exit";

// The player's exit codes the launcher tells apart; any other makes it start
// the player again after a pause.
// Ended by staff or a stop signal: the launcher ends too.
constexpr int kExitDone = 0;
// Another player of this program folder runs for this account and was asked
// to show its window.
constexpr int kExitAnotherInstance = 3;
// No private run-time folder: the single-instance check cannot be trusted.
constexpr int kExitNoRuntimeFolder = 4;
// The program file was replaced (an update is in place): started again at
// once, into the new version.
constexpr int kExitProgramReplaced = 10;

} // namespace LauncherContract
