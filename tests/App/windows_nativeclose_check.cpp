// Checks the Windows close-request seam: only WM_CLOSE in a Windows message
// counts. Cross-compiled with mingw-w64, run under Wine.
#include "nativeclose.h"

#include <cstdio>
#include <windows.h>

int main()
{
    int failures = 0;
    const auto check = [&](bool ok, const char *what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        failures += ok ? 0 : 1;
    };
    MSG close {};
    close.message = WM_CLOSE;
    MSG paint {};
    paint.message = WM_PAINT;
    check(WM_CLOSE == 16, "WM_CLOSE is 16");
    check(isNativeCloseRequest("windows_generic_MSG", &close), "WM_CLOSE is a close request");
    check(!isNativeCloseRequest("windows_generic_MSG", &paint), "WM_PAINT is not");
    check(!isNativeCloseRequest("windows_dispatcher_MSG", &close), "another event type is not");
    check(!isNativeCloseRequest("windows_generic_MSG", nullptr), "no message is not");
    check(!closeEventIsSystemClose(), "the close event is left to Qt");
    return failures == 0 ? 0 : 1;
}
