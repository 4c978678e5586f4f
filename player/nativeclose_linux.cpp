/*
 * Leaves every close request to Qt's close event on Linux.
 */
#include "nativeclose.h"

bool isNativeCloseRequest(const char *, const void *)
{
    return false;
}

bool closeEventIsSystemClose()
{
    return true;
}
