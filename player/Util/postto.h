#pragma once

#include "tsanannotations.h"

#include <QMetaObject>
#include <QObject>
#include <type_traits>
#include <utility>

namespace PostToDetail {

// The happens-before edges of one posted functor, for ThreadSanitizer, which
// sees neither the locking of Qt's event queue nor the reference count of the
// call event (whichever thread drops it last deletes the functor).
//
// It is the functor's last capture, so its last move, into the call event Qt
// allocates, is the posting thread's last write to that event: the release
// there covers the whole functor. The receiving side acquires on the same
// address, which it knows without reading the functor's memory, before
// running it, and releases after; the destruction, on either thread,
// acquires first (captures are destroyed in reverse order, this one first).
class Edge
{
public:
    Edge() = default;
    Edge(Edge &&) noexcept { TsanAnnotations::release(this); }
    Edge(const Edge &) { TsanAnnotations::release(this); }
    Edge &operator=(const Edge &) = delete;
    Edge &operator=(Edge &&) = delete;
    ~Edge() { TsanAnnotations::acquire(this); }

    void acquire() const { TsanAnnotations::acquire(this); }
    void release() const { TsanAnnotations::release(this); }
};

} // namespace PostToDetail

// The one way to hand work to another thread: run fn on the thread that
// context lives on, through that thread's event loop, after everything posted
// to the same context before it. Callable from any thread. When context is
// destroyed before fn runs, fn is dropped (never run, destroyed with the
// queued call).
//
// ThreadSanitizer cannot see the locking inside Qt's posted-event queue; the
// edge above states it (everything before the post happens before fn), so a
// sanitizer build reports only real races.
template<typename F>
void postTo(QObject *context, F &&fn)
{
    QMetaObject::invokeMethod(
        context,
        [fn = std::forward<F>(fn), edge = PostToDetail::Edge()]() mutable {
            edge.acquire();
            fn();
            edge.release();
        },
        Qt::QueuedConnection);
}
