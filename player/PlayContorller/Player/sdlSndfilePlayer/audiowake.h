#pragma once

// The wake-up the audio thread gives the audio events thread: a counting
// semaphore. post() takes no lock and allocates nothing (it may run in the
// audio callback); wait() blocks the one waiting thread until a post that
// came after the previous wait. One implementation per OS: a POSIX semaphore
// on Linux, a Win32 semaphore on Windows (MinGW's POSIX semaphore takes a
// mutex in sem_post).
class AudioWake final
{
public:
    AudioWake();
    ~AudioWake();
    AudioWake(const AudioWake &) = delete;
    AudioWake &operator=(const AudioWake &) = delete;

    void post();
    void wait();

private:
    void *_handle = nullptr;
};
