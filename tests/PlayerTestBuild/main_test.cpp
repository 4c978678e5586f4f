#include "Settings/settings.h"
#include "playermain.h"
#include "testhooks.h"
#include "version.h"

// The player with the controls the end-to-end tests drive it by.
int main(int argc, char *argv[])
{
    Settings::setVersionNumbers(TONVALE_VERSION_MAJOR, TONVALE_VERSION_MINOR, TONVALE_VERSION_PATCH);
    return runPlayer(argc, argv, TestHooks::extensions());
}
