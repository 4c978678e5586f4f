#pragma once

#include <cstdint>

// A process this program did not start, to wait for its end. The handle is
// one the kernel keeps valid until it is closed, so once it is open a pid
// reused after the process ended is never mistaken for it. One
// implementation per OS (processwaiter_linux.cpp, processwaiter_win.cpp),
// free of Qt so that the Windows one is built and checked on its own.
class ProcessWaiter final
{
public:
    explicit ProcessWaiter(long long pid);
    ~ProcessWaiter();
    ProcessWaiter(const ProcessWaiter &) = delete;
    ProcessWaiter &operator=(const ProcessWaiter &) = delete;

    // False when there is no such process (it has ended already) or it
    // cannot be watched.
    bool isOpen() const;
    // Blocks until the process has ended; returns at once when not open.
    void wait();
    // Blocks until the process has ended or timeoutMs have passed; true when
    // it has ended (or was never open).
    bool waitFor(int timeoutMs);
    // Asks the process to end (SIGTERM; on Windows it ends at once).
    void terminate();
    // Ends the process, whatever it does (SIGKILL, also when stopped).
    void kill();

private:
    void sendSignal(int signal);

    long long _pid;
    std::intptr_t _handle;
    bool _open = false;
};
