#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

// Runs functions on the thread this object lives on, in the order they were
// posted from any thread. The play controller hands every change of its
// GUI-thread objects (models, selection models, tick timer) over through one
// of these, so the changes arrive in order.
//
// The functions wait in a std::mutex-guarded queue and only a data-free
// wake-up travels through the event loop, so ThreadSanitizer sees the
// hand-over (it cannot see inside Qt's own posted-event locking).
class ThreadHandOver final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ThreadHandOver)

public:
    explicit ThreadHandOver(QObject *parent = nullptr);

    // Thread-safe. Functions still queued when the object is destroyed are
    // dropped.
    void post(std::function<void()> fn);

private:
    Q_INVOKABLE void drain();

    std::mutex _mutex;
    std::deque<std::function<void()>> _queue;
};
