#pragma once

// Whether a native window event is the system's request to close the window
// (Windows' WM_CLOSE: Alt+F4, the taskbar's close command). Plain C++ so the
// Windows half compiles and runs on its own. Other systems deliver that
// request as Qt's close event instead and always answer false here.
bool isNativeCloseRequest(const char *eventType, const void *message);

// Whether Qt's close event is how the system asks to close a window here.
bool closeEventIsSystemClose();
