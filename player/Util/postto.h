#pragma once

#include "tsanannotations.h"

#include <QMetaObject>
#include <QObject>
#include <type_traits>
#include <utility>

namespace PostToDetail {

// ThreadSanitizer cannot see the locking inside Qt's posted-event queue. The
// queued call object is written on the posting thread (Qt moves the functor
// into it) and read on the target thread, so the edge has to be stated after
// the last write into that object and before the first read from it: the
// edge is the call object's last member, released as it is moved into place,
// and acquired at its own address before anything else of the call is read.
// The other way, the call object is freed by whichever thread drops Qt's last
// reference to it (atomically, unseen too): possibly the posting thread,
// after the call ran. So the call releases the edge when it has run, and the
// destructor, which runs first as the object goes, acquires it.
struct Edge
{
    Edge() = default;
    Edge(Edge &&) noexcept { TsanAnnotations::release(this); }
    Edge(const Edge &) noexcept { TsanAnnotations::release(this); }
    ~Edge() { TsanAnnotations::acquire(this); }
    Edge &operator=(const Edge &) = delete;
    Edge &operator=(Edge &&) = delete;
};

template<typename F>
struct Call
{
    F fn;
    // Last: everything before it is in place when it is released, and it is
    // destroyed first.
    Edge edge;

    void operator()()
    {
        TsanAnnotations::acquire(&edge);
        fn();
        TsanAnnotations::release(&edge);
    }
};

} // namespace PostToDetail

// The one way to hand work to another thread: run fn on the thread that
// context lives on, through that thread's event loop, after everything posted
// to the same context before it. Callable from any thread. When context is
// destroyed before fn runs, fn is dropped (never run, destroyed with the
// queued call).
//
// Everything the posting thread did before the post happens before fn, also
// for ThreadSanitizer (see PostToDetail::Edge), so a sanitizer build reports
// only real races.
template<typename F>
void postTo(QObject *context, F &&fn)
{
    QMetaObject::invokeMethod(
        context, PostToDetail::Call<std::decay_t<F>> { std::forward<F>(fn), {} }, Qt::QueuedConnection);
}
