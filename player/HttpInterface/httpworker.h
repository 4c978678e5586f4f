#pragma once

#include "networkthread.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <httplib.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Settings;

// The part of a platform interface that does the work: the HTTP client, the
// request queue, the retry policy and the waits, all run on the shared
// NetworkThread. It is held through a shared pointer by the interface object
// and by every job and wait pending on that thread, so an interface object
// can be destroyed at any time without waiting for a request in progress: it
// only detaches, and the worker goes once the last job that holds it is done.
//
// Thread rules: the constructor, detach(), runOnThread(), enqueue(),
// clearQueue(), beginExclusive() and toOwner() may be called from any thread;
// everything else runs on the network thread. Results reach the interface
// object through toOwner(), on the object's own thread, and only while it
// exists. The owner detaches before the NetworkThread goes.
class HttpWorker final : public std::enable_shared_from_this<HttpWorker>
{
public:
    enum class Outcome { Done, Retry };
    using WaitKind = NetworkThread::WaitKind;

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
    // Makes the request for one queued element and calls done once its
    // attempts have ended, also when they were stopped early.
    using QueueRequest = std::function<void(HttpWorker &worker, const QVariant &element, std::function<void()> done)>;

    // Builds the client from the settings' base URL. owner is the interface
    // object that receives toOwner() calls. settings and network must
    // outlive the worker.
    static std::shared_ptr<HttpWorker> create(
        Settings &settings, NetworkThread &network, const Timeouts &timeouts, QObject *owner);
    ~HttpWorker();

    Settings &settings() const { return _settings; }
    NetworkThread &network() const { return _network; }
    // False once abandoned, or once the network thread is closing.
    bool isRunning() const;

    // Called by the owner when it goes away: the request in progress is cut,
    // no further attempt or wait is made and queued work is dropped. Never
    // waits.
    void detach();

    // Runs job on the network thread, after the jobs posted before it. The
    // job holds the worker alive until it returns.
    void runOnThread(std::function<void(HttpWorker &worker)> job);

    // The attempts of one request: up to getHttpRetryCount() times send, then
    // handle the result; stop when handle says done, else pause
    // getHttpRetryTime() seconds (after the last attempt too). Nothing is sent
    // when the count is 0 or negative. Stops early once abandoned. then runs
    // after the attempts have ended, also when they were stopped early.
    // Returns at the first pause; the rest runs from the thread's event loop.
    void runAttempts(Send send, Handle handle, std::function<void()> then = {});

    // Calls then(true) after milliseconds (scaled by the test seam) from the
    // thread's event loop, or then(false) as soon as the worker is abandoned.
    void wait(WaitKind kind, int milliseconds, std::function<void(bool completed)> then);

    // The queue-driven interfaces: one element at a time is taken from the
    // queue (after the shared delay table's wait when delayTable is set) and
    // passed to request; the next one once it is done.
    void startQueue(bool delayTable, QueueRequest request);
    // Appends an element and wakes the queue; never waits for the network.
    void enqueue(const QVariant &element);
    // Drops every queued element.
    void clearQueue();
    // An exclusive request holds the queue: no element is taken meanwhile,
    // and elements enqueued meanwhile join the queue only when it ends (after
    // a success has emptied the queue). beginExclusive is false when another
    // exclusive request is in progress; endExclusive runs on the thread.
    bool beginExclusive();
    void endExclusive();

    // Hands fn over to the owner's thread; dropped when the owner is gone.
    void toOwner(std::function<void()> fn);

    // Request forms. Parameters appear in ascending key order, values
    // percent-encoded (letters, digits and -_.!~*'() stay as they are).
    static std::string encodeParams(const Params &params);
    static httplib::Result get(httplib::Client &client, const std::string &path, const Params &params);
    static httplib::Result postForm(httplib::Client &client, const std::string &path, const Params &params);
    static httplib::Result postJson(httplib::Client &client, const std::string &path, const std::string &json);
    // Sends a GET or POST and follows up to 10 redirects (a 303 turns a POST
    // into a GET, as browsers do). A redirect from https to http, or to a
    // scheme other than http(s), is refused with a warning and ends as a
    // connection error.
    static httplib::Result send(httplib::Client &client, std::string method, std::string path, std::string body,
        const std::string &contentType);

    // The value of an outcome code given as text: a decimal number, or
    // nothing when the text is not one.
    static std::optional<int> decimalCode(const std::string &text);

    // The log line of a request that got no response: "<prefix> failed,httplib
    // err code: <n> err message: <text>" at debug level, or, with
    // timeoutAsWarning and the library's connection timeout, "<prefix> http
    // ConnectionTimeout" at warning level.
    static void logTransportFailure(const char *prefix, httplib::Error error, bool timeoutAsWarning);

    // The request delay table shared by the task queries (its position is
    // the network thread's): waitRequestDelay waits for the entry at the
    // position and moves it on, staying on the last entry; then(false) when
    // abandoned meanwhile.
    static const std::array<int, 7> kRequestDelays;
    void waitRequestDelay(std::function<void(bool completed)> then);

private:
    struct Attempts;
    class PendingWait;

    HttpWorker(Settings &settings, NetworkThread &network, const Timeouts &timeouts, QObject *owner);
    void nextAttempt(const std::shared_ptr<Attempts> &run);
    void endAttempts(const std::shared_ptr<Attempts> &run);
    void takeNext();
    void cancelWaits();

    Settings &_settings;
    NetworkThread &_network;
    std::shared_ptr<httplib::Client> _client;

    std::atomic<bool> _running { true };

    std::mutex _ownerMutex;
    QObject *_owner;

    // Network thread only.
    std::vector<QPointer<QObject>> _waits;
    bool _queueStarted = false;
    bool _delayTable = false;
    QueueRequest _queueRequest;
    bool _queueBusy = false;

    std::mutex _queueMutex;
    std::deque<QVariant> _queue; // under _queueMutex
    std::deque<QVariant> _heldBack; // under _queueMutex: enqueued during an exclusive request
    bool _exclusive = false; // under _queueMutex
};
