#pragma once

#include <QMutex>

// ThreadSanitizer does not see the synchronisation that happens inside the
// uninstrumented Qt libraries: QMutex (futex based) and posted events. These
// annotations state the happens-before edges those provide, so a sanitizer
// build reports only real races. They compile to nothing otherwise.

#if defined(__SANITIZE_THREAD__)
#define TONVALE_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TONVALE_TSAN_ENABLED 1
#endif
#endif

#ifdef TONVALE_TSAN_ENABLED
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace TsanAnnotations {

inline void acquire(const void *addr)
{
#ifdef TONVALE_TSAN_ENABLED
    __tsan_acquire(const_cast<void *>(addr));
#else
    Q_UNUSED(addr)
#endif
}

inline void release(const void *addr)
{
#ifdef TONVALE_TSAN_ENABLED
    __tsan_release(const_cast<void *>(addr));
#else
    Q_UNUSED(addr)
#endif
}

} // namespace TsanAnnotations

// QMutexLocker that also tells ThreadSanitizer about the lock.
class AnnotatedMutexLocker final
{
    Q_DISABLE_COPY(AnnotatedMutexLocker)

public:
    explicit AnnotatedMutexLocker(QMutex *mutex)
        : _mutex(mutex)
    {
        _mutex->lock();
        TsanAnnotations::acquire(_mutex);
    }
    ~AnnotatedMutexLocker()
    {
        TsanAnnotations::release(_mutex);
        _mutex->unlock();
    }

private:
    QMutex *_mutex;
};
