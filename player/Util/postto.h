#pragma once

#include "tsanannotations.h"

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <type_traits>
#include <utility>

// The one way to hand work to another thread: run fn on the thread that
// context lives on, through that thread's event loop, after everything posted
// to the same context before it. Callable from any thread. When context is
// destroyed before fn runs, fn is dropped (never run, destroyed with the
// queued call).
//
// ThreadSanitizer cannot see the locking inside Qt's posted-event queue; the
// token below states the edge (everything before the post happens before fn),
// so a sanitizer build reports only real races.
template <typename F>
void postTo(QObject *context, F &&fn)
{
    auto token = std::make_shared<char>(0);
    TsanAnnotations::release(token.get());
    QMetaObject::invokeMethod(
        context,
        [token, fn = std::forward<F>(fn)]() mutable {
            TsanAnnotations::acquire(token.get());
            fn();
        },
        Qt::QueuedConnection);
}
