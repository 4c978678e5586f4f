#include "processwaiter.h"

#include <windows.h>

ProcessWaiter::ProcessWaiter(long long pid)
    : _pid(pid)
    , _handle(0)
{
    if (pid <= 0)
        return;
    // The handle keeps the process object, and so its identity, alive.
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid));
    // A process this account may wait for but not end (another account's):
    // watched all the same.
    if (process == nullptr)
        process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (process == nullptr)
        return;
    // OpenProcess also opens a process that has ended while somebody else
    // still holds a handle on it.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        ::CloseHandle(process);
        return;
    }
    _handle = reinterpret_cast<std::intptr_t>(process);
    _open = true;
}

ProcessWaiter::~ProcessWaiter()
{
    if (_handle != 0)
        ::CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

bool ProcessWaiter::isOpen() const
{
    return _open;
}

void ProcessWaiter::wait()
{
    if (_open)
        ::WaitForSingleObject(reinterpret_cast<HANDLE>(_handle), INFINITE);
}

bool ProcessWaiter::waitFor(int timeoutMs)
{
    if (!_open)
        return true;
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(_handle), DWORD(timeoutMs)) != WAIT_TIMEOUT;
}

void ProcessWaiter::terminate()
{
    sendSignal(0);
}

void ProcessWaiter::kill()
{
    sendSignal(0);
}

void ProcessWaiter::sendSignal(int)
{
    // Windows has no polite request for a windowed process without its
    // window handle; both end it.
    if (_open)
        ::TerminateProcess(reinterpret_cast<HANDLE>(_handle), 1);
}
