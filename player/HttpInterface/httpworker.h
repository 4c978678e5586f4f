#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QVariant>

#include <httplib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QThread;
class Settings;

// The part of a platform interface that does the work: the HTTP client, the
// worker thread, the request queue, the retry policy and the shared request
// delay table. It is held through a shared pointer by the interface object and
// by every job that runs, so an interface object can be destroyed at any time
// without waiting for a request in progress: it only detaches, and the worker
// ends once the job that holds it returns.
//
// Results reach the interface object through toOwner(), on the object's own
// thread, and only while it exists.
class HttpWorker final : public std::enable_shared_from_this<HttpWorker>
{
public:
    enum class Outcome { Done, Retry };
    enum class WaitKind { RequestDelay, RetryPause };

    struct Timeouts
    {
        time_t connectSec;
        time_t connectUsec;
        time_t readSec;
        time_t readUsec;
    };
    // Connection 0 s and 5000000 us, read 5 s.
    static const Timeouts kStandardTimeouts;
    // Connection 5 s, read 5 s.
    static const Timeouts kReportTimeouts;

    using Params = std::map<std::string, std::string>;
    using Send = std::function<httplib::Result(httplib::Client &client)>;
    using Handle = std::function<Outcome(const httplib::Result &result)>;
    using QueueRequest = std::function<void(HttpWorker &worker, const QVariant &element)>;

    // Builds the client from the settings' base URL and starts the worker
    // thread. owner is the interface object that receives toOwner() calls.
    static std::shared_ptr<HttpWorker> create(Settings *settings, const Timeouts &timeouts, QObject *owner);
    ~HttpWorker();

    Settings *settings() const { return _settings; }
    bool isRunning() const { return _running.load(); }

    // Called by the owner when it goes away. With abandon, the request in
    // progress is cut, no further attempt or wait is made and queued work is
    // dropped; without, the jobs already handed over still run. Either way the
    // worker thread ends by itself afterwards; nothing here waits for it.
    void detach(bool abandon);

    // Runs job on the worker thread, through its event loop. The job holds the
    // worker alive until it returns. Only for the owner, before detach().
    void runOnThread(std::function<void(HttpWorker &worker)> job);
    // Runs job at once in a new detached thread, outside the worker thread.
    void runDetached(std::function<void(HttpWorker &worker)> job);

    // The attempts of one request: up to getHttpRetryCount() times send, then
    // handle the result; stop when handle says done, else pause
    // getHttpRetryTime() seconds (after the last attempt too). Nothing is sent
    // when the count is 0 or negative. Stops early once abandoned.
    void runAttempts(const Send &send, const Handle &handle);

    // Interruptible sleep, scaled by the test seam; false when abandoned.
    bool pause(WaitKind kind, int milliseconds);

    // The queue-driven interfaces: the worker loop takes one element at a
    // time (waiting for the shared delay table first when delayTable is set)
    // and passes it to request. Started on the worker thread.
    void startQueue(bool delayTable, QueueRequest request);
    // Appends an element and wakes the worker; never waits for the network.
    void enqueue(const QVariant &element);
    // Drops every queued element. alreadyLocked: the caller holds the queue
    // lock (taken with tryLockQueue).
    void clearQueue(bool alreadyLocked);
    std::unique_lock<std::mutex> tryLockQueue();
    int queueSize();

    // Hands fn over to the owner's thread; dropped when the owner is gone.
    void toOwner(std::function<void()> fn);

    // Request forms. Parameters appear in ascending key order, values
    // percent-encoded (letters, digits and -_.!~*'() stay as they are).
    static std::string encodeParams(const Params &params);
    static httplib::Result get(httplib::Client &client, const std::string &path, const Params &params);
    static httplib::Result postForm(httplib::Client &client, const std::string &path, const Params &params);
    static httplib::Result postJson(httplib::Client &client, const std::string &path, const std::string &json);

    // The value of an outcome code given as text: a decimal number, or
    // nothing when the text is not one.
    static std::optional<int> decimalCode(const std::string &text);

    // The log line of a request that got no response: "<prefix> failed,httplib
    // err code: <n> err message: <text>" at debug level, or, with
    // timeoutAsWarning and the library's connection timeout, "<prefix> http
    // ConnectionTimeout" at warning level.
    static void logTransportFailure(const char *prefix, httplib::Error error, bool timeoutAsWarning);

    // The request delay table shared by the task queries: one process-wide
    // position; waitRequestDelay sleeps for the entry at it and moves it on,
    // staying on the last entry.
    static const std::array<int, 7> kRequestDelays;
    bool waitRequestDelay();
    static void resetRequestDelay();
    static int requestDelayPosition();

    // Test seam: every wait (delay table, retry pause) is multiplied by scale
    // (1 in the program); observer, when set, sees each wait's unscaled length
    // before it starts.
    static void setWaitScale(double scale);
    static void setWaitObserver(std::function<void(WaitKind kind, int milliseconds)> observer);
    // observer, when set, is told the number of attempts each request made,
    // once its attempts have ended (0 when the retry count allows none).
    static void setAttemptsObserver(std::function<void(int attempts)> observer);
    // How many workers exist (for tests that check that threads end).
    static int liveCount();

private:
    HttpWorker(Settings *settings, const Timeouts &timeouts, QObject *owner);
    void queueLoop(bool delayTable, const QueueRequest &request);

    Settings *const _settings;
    std::shared_ptr<httplib::Client> _client;
    QThread *_thread = nullptr;
    QObject *_context = nullptr; // lives on _thread; jobs are invoked on it

    std::atomic<bool> _running { true };
    std::mutex _pauseMutex;
    std::condition_variable _pauseWake;

    std::mutex _ownerMutex;
    QObject *_owner;

    std::mutex _queueMutex;
    std::condition_variable _queueWake;
    std::deque<QVariant> _queue;
};
