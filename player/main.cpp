/*
 * Sets the version numbers, then hands the whole run to runPlayer without any extensions.
 */
#include "Settings/settings.h"
#include "playermain.h"
#include "version.h"

int main(int argc, char *argv[])
{
    // Before anything reads the version.
    Settings::setVersionNumbers(TONVALE_VERSION_MAJOR, TONVALE_VERSION_MINOR, TONVALE_VERSION_PATCH);
    return runPlayer(argc, argv, PlayerExtensions());
}
