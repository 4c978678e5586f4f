/*
 * Implements the wake-up with an unnamed POSIX semaphore on the heap, kept behind an untyped
 * handle.
 */
#include "audiowake.h"

#include <cerrno>
#include <semaphore.h>

AudioWake::AudioWake()
{
    auto *semaphore = new sem_t;
    // Private to this process and starting at zero, so a first wait blocks.
    sem_init(semaphore, 0, 0);
    _handle = semaphore;
}

AudioWake::~AudioWake()
{
    auto *semaphore = static_cast<sem_t *>(_handle);
    sem_destroy(semaphore);
    delete semaphore;
}

void AudioWake::post()
{
    sem_post(static_cast<sem_t *>(_handle));
}

void AudioWake::wait()
{
    // A signal handler may interrupt the wait: wait again.
    while (sem_wait(static_cast<sem_t *>(_handle)) != 0 && errno == EINTR) { }
}
