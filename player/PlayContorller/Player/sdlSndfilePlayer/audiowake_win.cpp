/*
 * Implements the wake-up with an unnamed Win32 semaphore that starts at zero and counts posts made
 * before the wait, up to LONG_MAX.
 */
#include "audiowake.h"

#include <climits>
#include <windows.h>

AudioWake::AudioWake()
    : _handle(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr))
{
}

AudioWake::~AudioWake()
{
    if (_handle)
        ::CloseHandle(static_cast<HANDLE>(_handle));
}

void AudioWake::post()
{
    // A system call: no user-space lock, nothing allocated.
    ::ReleaseSemaphore(static_cast<HANDLE>(_handle), 1, nullptr);
}

void AudioWake::wait()
{
    ::WaitForSingleObject(static_cast<HANDLE>(_handle), INFINITE);
}
