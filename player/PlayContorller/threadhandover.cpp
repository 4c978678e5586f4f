/*
 * Passes functions to another thread through a locked queue: post() appends, and a queued call has
 * drain() run them in order on the object's own thread.
 */
#include "threadhandover.h"

ThreadHandOver::ThreadHandOver(QObject *parent)
    : QObject(parent)
{
}

void ThreadHandOver::post(std::function<void()> fn)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        wake = _queue.empty();
        _queue.push_back(std::move(fn));
    }
    // One wake-up per batch: drain() takes everything queued until then.
    if (wake)
        QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void ThreadHandOver::drain()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_queue.empty())
                return;
            fn = std::move(_queue.front());
            _queue.pop_front();
        }
        // Called with the mutex released, so fn can itself call post() without deadlocking.
        fn();
    }
}
