// Checks the Windows side of the launcher's process waiter: it opens a
// running process it did not start, waits for its end (also with a timeout),
// ends one, and opens nothing for a process that has ended. Cross-compiled with mingw-w64, run under Wine.
#include "processwaiter.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

int main(int argc, char **argv)
{
    // The child: lives a moment, then ends.
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        ::Sleep(1500);
        return 7;
    }

    int failures = 0;
    const auto check = [&](bool ok, const char *what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        failures += ok ? 0 : 1;
    };

    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    char command[MAX_PATH + 16] = {};
    std::snprintf(command, sizeof command, "\"%s\" child", self);
    STARTUPINFOA startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child {};
    check(::CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child) != 0,
        "the child starts");
    const long long pid = static_cast<long long>(child.dwProcessId);
    {
        ProcessWaiter waiter(pid);
        check(waiter.isOpen(), "a running process is open");
        const DWORD before = ::GetTickCount();
        waiter.wait();
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(child.hProcess, &code);
        check(code == 7, "wait returns once the process has ended");
        check(::GetTickCount() - before >= 500, "wait waited for it");
    }
    {
        // Ended, though this program still holds a handle on it.
        ProcessWaiter ended(pid);
        check(!ended.isOpen(), "an ended process is not open");
        ended.wait();
    }
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    {
        // A hung player: waited for with a timeout, then ended.
        PROCESS_INFORMATION hung {};
        check(::CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &hung) != 0,
            "a second child starts");
        ProcessWaiter waiter(static_cast<long long>(hung.dwProcessId));
        check(waiter.isOpen(), "the second child is open");
        check(!waiter.waitFor(100), "waitFor times out while it runs");
        waiter.kill();
        check(waiter.waitFor(5000), "kill ends it");
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(hung.hProcess, &code);
        check(code != 7 && code != STILL_ACTIVE, "it ended before its time");
        ::CloseHandle(hung.hThread);
        ::CloseHandle(hung.hProcess);
    }
    check(!ProcessWaiter(0).isOpen(), "pid 0 is not open");
    return failures == 0 ? 0 : 1;
}
