/*
 * Picks WM_CLOSE out of Qt's native events on Windows, so that Qt's close event is not taken for
 * it.
 */
#include "nativeclose.h"

#include <cstring>
#include <windows.h>

bool isNativeCloseRequest(const char *eventType, const void *message)
{
    if (!eventType || !message || std::strcmp(eventType, "windows_generic_MSG") != 0)
        return false;
    return static_cast<const MSG *>(message)->message == WM_CLOSE;
}

bool closeEventIsSystemClose()
{
    return false;
}
