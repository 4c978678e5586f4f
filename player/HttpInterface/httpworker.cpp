#include "httpworker.h"

#include "Settings/settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> s_delayPosition { 0 };
std::atomic<int> s_liveCount { 0 };
std::atomic<double> s_waitScale { 1.0 };
std::mutex s_observerMutex;
std::function<void(HttpWorker::WaitKind, int)> s_waitObserver;
std::function<void(int)> s_attemptsObserver;

void reportAttempts(int attempts)
{
    std::lock_guard<std::mutex> lock(s_observerMutex);
    if (s_attemptsObserver)
        s_attemptsObserver(attempts);
}

// The worker loop wakes up at least this often, so that it notices the end
// even when the wake-up at destruction came just before it started waiting.
const auto kQueueRecheck = std::chrono::milliseconds(200);

bool keptAsIs(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
        return true;
    default:
        return false;
    }
}

std::string percentEncode(const std::string &value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptAsIs(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace

const HttpWorker::Timeouts HttpWorker::kStandardTimeouts { 0, 5000000, 5, 0 };
const HttpWorker::Timeouts HttpWorker::kReportTimeouts { 5, 0, 5, 0 };
const std::array<int, 7> HttpWorker::kRequestDelays { 0, 60000, 60000, 60000, 6000, 6000, 300000 };

std::shared_ptr<HttpWorker> HttpWorker::create(Settings *settings, const Timeouts &timeouts, QObject *owner)
{
    return std::shared_ptr<HttpWorker>(new HttpWorker(settings, timeouts, owner));
}

HttpWorker::HttpWorker(Settings *settings, const Timeouts &timeouts, QObject *owner)
    : _settings(settings)
    , _owner(owner)
{
    ++s_liveCount;
    const std::string baseUrl = _settings->getHttpServer().toStdString();
    try {
        // Empty client certificate and key: the platform authenticates the
        // device by its identifier, not by a client certificate. Server
        // certificates are verified against the system's trusted roots
        // (the library's default when no CA path is given).
        _client = std::make_shared<httplib::Client>(baseUrl, std::string(), std::string());
    } catch (const std::exception &e) {
        // An unsupported scheme in "System/HttpServer": every attempt then
        // fails as a connection error instead of the program ending here.
        qWarning().noquote() << "http client not created for" << QString::fromStdString(baseUrl) << e.what();
    }
    if (_client) {
        _client->set_connection_timeout(timeouts.connectSec, timeouts.connectUsec);
        _client->set_read_timeout(timeouts.readSec, timeouts.readUsec);
        _client->set_keep_alive(true);
        _client->set_follow_location(true);
    }

    _thread = new QThread;
    _context = new QObject;
    _context->moveToThread(_thread);
    // The thread object and the context are released once the thread has
    // ended, whoever ends it: the owner never waits for it.
    QObject::connect(_thread, &QThread::finished, _context, &QObject::deleteLater);
    QObject::connect(_thread, &QThread::finished, _thread, &QObject::deleteLater);
    if (QCoreApplication *app = QCoreApplication::instance())
        _thread->moveToThread(app->thread());
    _thread->start();
}

HttpWorker::~HttpWorker()
{
    --s_liveCount;
}

void HttpWorker::detach(bool abandon)
{
    {
        std::lock_guard<std::mutex> lock(_ownerMutex);
        _owner = nullptr;
    }
    if (!abandon) {
        // Behind the jobs already handed over.
        QMetaObject::invokeMethod(
            _context, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_pauseMutex);
        _running = false;
    }
    _pauseWake.notify_all();
    _queueWake.notify_all();
    if (_client)
        _client->stop(); // cuts a request on the wire; safe from another thread
    _thread->quit();
}

void HttpWorker::runOnThread(std::function<void(HttpWorker &)> job)
{
    std::shared_ptr<HttpWorker> self = shared_from_this();
    QMetaObject::invokeMethod(
        _context, [self, job = std::move(job)] { job(*self); }, Qt::QueuedConnection);
}

void HttpWorker::runDetached(std::function<void(HttpWorker &)> job)
{
    std::shared_ptr<HttpWorker> self = shared_from_this();
    std::thread([self, job = std::move(job)] { job(*self); }).detach();
}

void HttpWorker::runAttempts(const Send &send, const Handle &handle)
{
    const int count = _settings->getHttpRetryCount();
    const int pauseMs = std::clamp(_settings->getHttpRetryTime(), 0, 24 * 3600) * 1000;
    int attempts = 0;
    while (attempts < count && _running) {
        ++attempts;
        const httplib::Result result = _client
            ? send(*_client)
            : httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Connection);
        if (!_running || handle(result) == Outcome::Done || !pause(WaitKind::RetryPause, pauseMs))
            break;
    }
    reportAttempts(attempts);
}

bool HttpWorker::pause(WaitKind kind, int milliseconds)
{
    {
        std::lock_guard<std::mutex> lock(s_observerMutex);
        if (s_waitObserver)
            s_waitObserver(kind, milliseconds);
    }
    const auto scaled = std::chrono::microseconds(static_cast<long long>(milliseconds * 1000.0 * s_waitScale.load()));
    std::unique_lock<std::mutex> lock(_pauseMutex);
    return !_pauseWake.wait_for(lock, scaled, [this] { return !_running.load(); });
}

void HttpWorker::startQueue(bool delayTable, QueueRequest request)
{
    runOnThread(
        [delayTable, request = std::move(request)](HttpWorker &worker) { worker.queueLoop(delayTable, request); });
}

void HttpWorker::queueLoop(bool delayTable, const QueueRequest &request)
{
    while (_running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::unique_lock<std::mutex> lock(_queueMutex);
        if (_queue.empty()) {
            _queueWake.wait_for(lock, kQueueRecheck, [this] { return !_queue.empty() || !_running; });
            continue;
        }
        const QVariant element = _queue.front();
        _queue.pop_front();
        lock.unlock();
        if (delayTable && !waitRequestDelay())
            return;
        request(*this, element);
    }
}

void HttpWorker::enqueue(const QVariant &element)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.push_back(element);
    _queueWake.notify_one();
}

void HttpWorker::clearQueue(bool alreadyLocked)
{
    if (alreadyLocked) {
        _queue.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
}

std::unique_lock<std::mutex> HttpWorker::tryLockQueue()
{
    return std::unique_lock<std::mutex>(_queueMutex, std::try_to_lock);
}

int HttpWorker::queueSize()
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return static_cast<int>(_queue.size());
}

void HttpWorker::toOwner(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(_ownerMutex);
    if (_owner)
        QMetaObject::invokeMethod(_owner, std::move(fn), Qt::QueuedConnection);
}

std::string HttpWorker::encodeParams(const Params &params)
{
    std::string out;
    for (const auto &param : params) {
        if (!out.empty())
            out += '&';
        out += param.first;
        out += '=';
        out += percentEncode(param.second);
    }
    return out;
}

httplib::Result HttpWorker::get(httplib::Client &client, const std::string &path, const Params &params)
{
    return client.Get(params.empty() ? path : path + '?' + encodeParams(params));
}

httplib::Result HttpWorker::postForm(httplib::Client &client, const std::string &path, const Params &params)
{
    return client.Post(path, encodeParams(params), "application/x-www-form-urlencoded");
}

httplib::Result HttpWorker::postJson(httplib::Client &client, const std::string &path, const std::string &json)
{
    return client.Post(path, json, "application/json");
}

std::optional<int> HttpWorker::decimalCode(const std::string &text)
{
    bool ok = false;
    const int value = QString::fromStdString(text).toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

void HttpWorker::logTransportFailure(const char *prefix, httplib::Error error, bool timeoutAsWarning)
{
    if (timeoutAsWarning && error == httplib::Error::ConnectionTimeout) {
        qWarning().noquote() << prefix << "http ConnectionTimeout";
        return;
    }
    qDebug().noquote() << QString::fromLatin1(prefix) + QStringLiteral(" failed,httplib err code:")
                       << static_cast<int>(error)
                       << "err message:" << QString::fromStdString(httplib::to_string(error));
}

bool HttpWorker::waitRequestDelay()
{
    int position = s_delayPosition.load();
    int next;
    do {
        next = std::min(position + 1, static_cast<int>(kRequestDelays.size()) - 1);
    } while (!s_delayPosition.compare_exchange_weak(position, next));
    return pause(WaitKind::RequestDelay, kRequestDelays[position]);
}

void HttpWorker::resetRequestDelay()
{
    s_delayPosition = 0;
}

int HttpWorker::requestDelayPosition()
{
    return s_delayPosition.load();
}

void HttpWorker::setWaitScale(double scale)
{
    s_waitScale = scale;
}

void HttpWorker::setWaitObserver(std::function<void(WaitKind, int)> observer)
{
    std::lock_guard<std::mutex> lock(s_observerMutex);
    s_waitObserver = std::move(observer);
}

void HttpWorker::setAttemptsObserver(std::function<void(int)> observer)
{
    std::lock_guard<std::mutex> lock(s_observerMutex);
    s_attemptsObserver = std::move(observer);
}

int HttpWorker::liveCount()
{
    return s_liveCount.load();
}
