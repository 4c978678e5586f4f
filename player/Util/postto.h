#pragma once

#include "tsanannotations.h"

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <utility>

// The one way to hand work to another thread: run fn on the thread that
// context lives on, through that thread's event loop, after everything posted
// to the same context before it. Callable from any thread. When context is
// destroyed before fn runs, fn is dropped (never run, destroyed with the
// queued call).
//
// ThreadSanitizer cannot see the locking inside Qt's posted-event queue. The
// edge below states it both ways: everything before the post happens before
// fn, and fn (and what it captured, destroyed on the target thread) happens
// before the queued call itself is freed, which Qt may do on the posting
// thread. A sanitizer build then reports only real races.
template <typename F>
void postTo(QObject *context, F &&fn)
{
    struct Edge
    {
        std::shared_ptr<char> token = std::make_shared<char>(0);
        Edge() { TsanAnnotations::release(token.get()); }
        Edge(Edge &&) noexcept = default;
        Edge(const Edge &) = default;
        ~Edge()
        {
            if (token)
                TsanAnnotations::acquire(token.get());
        }
    };
    QMetaObject::invokeMethod(
        context,
        [edge = Edge(), fn = std::forward<F>(fn)]() mutable {
            TsanAnnotations::acquire(edge.token.get());
            {
                // Run and destroy what fn captured here, on the target thread.
                auto run = std::move(fn);
                run();
            }
            TsanAnnotations::release(edge.token.get());
        },
        Qt::QueuedConnection);
}
