#pragma once

#include <QtGlobal>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>

class QObject;
class QThread;

// The one thread on which every platform interface (the five HTTP interface
// objects) makes its requests and keeps its waits. The application owner
// creates it before any interface object and destroys it after all of them.
//
// Requests are blocking library calls (at most the connection and read
// timeouts each), run one at a time on this thread; every wait (the request
// delay table, the retry pauses) is a timer on it, so a long pause of one
// interface never holds up another's request.
//
// It also holds what the interfaces share: the position in the request delay
// table, and the test seams for their waits.
class NetworkThread final
{
    Q_DISABLE_COPY(NetworkThread)

public:
    enum class WaitKind { RequestDelay, RetryPause };

    // Starts the thread.
    NetworkThread();
    // Cuts the request in progress, drops every queued job and wait, and
    // ends the thread, waiting for it. Interface objects must be gone by now;
    // a play report handed over earlier is dropped with the rest.
    ~NetworkThread();

    // Lives on the thread: jobs are posted to it (postTo), waits are its
    // children.
    QObject *context() const { return _context; }
    QThread *thread() const { return _thread; }

    // True once destruction has begun: no further request is sent.
    bool isClosing() const;
    // Sends one request on this thread (the caller's) as the request in
    // progress that destruction cuts. Nothing is sent once closing; the
    // result is then the library's "canceled" error.
    httplib::Result send(httplib::Client &client, const std::function<httplib::Result(httplib::Client &)> &request);

    // The position in the request delay table shared by the task queries:
    // takeRequestDelayPosition returns the position in force and moves it on
    // by one, staying on last.
    int takeRequestDelayPosition(int last);
    void resetRequestDelay();

    // The length a wait of milliseconds really lasts (the scale applied).
    int scaled(int milliseconds) const;
    // Told before each wait starts, with its unscaled length.
    void waitStarting(WaitKind kind, int milliseconds);
    // Told once the attempts of a request have ended.
    void attemptsEnded(int attempts);
    // Kept by every HttpWorker for its whole life.
    void workerStarted();
    void workerEnded();

    // Test seams (the program leaves them alone): every wait is multiplied
    // by scale (1 by default); the wait observer sees each wait's unscaled
    // length before it starts; the attempts observer is told the number of
    // attempts each request made, once they have ended (0 when the retry
    // count allows none). Observers are called on this thread.
    void setWaitScale(double scale);
    void setWaitObserver(std::function<void(WaitKind kind, int milliseconds)> observer);
    void setAttemptsObserver(std::function<void(int attempts)> observer);
    // How many HttpWorkers exist (for tests that check that they end).
    int liveCount() const;

private:
    void cutRequestInProgress();

    QThread *_thread = nullptr;
    QObject *_context = nullptr;

    mutable std::mutex _requestMutex;
    bool _closing = false; // under _requestMutex
    httplib::Client *_inFlight = nullptr; // under _requestMutex

    std::atomic<int> _delayPosition { 0 };
    std::atomic<int> _liveCount { 0 };

    std::atomic<double> _waitScale { 1.0 };
    std::mutex _observerMutex;
    std::function<void(WaitKind, int)> _waitObserver;
    std::function<void(int)> _attemptsObserver;
};
