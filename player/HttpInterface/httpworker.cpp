#include "httpworker.h"

#include "Settings/settings.h"
#include "Util/postto.h"
#include "Util/util.h"

#include <QBasicTimer>
#include <QDebug>
#include <QTimerEvent>
#include <QUrl>

#include <algorithm>
#include <set>

namespace {

// Judges a single byte, not a character: the bytes of a multi-byte UTF-8 sequence are all 0x80 or
// above and so get escaped.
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
            // High half first: a space, 0x20, gives %20 and a colon, 0x3A, gives %3A. Without the
            // cast to unsigned, bytes from 0x80 up could be negative and index outside kHex.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// The workers' clients whose base URL is https. httplib::Client does not
// tell its scheme, and send() must know where a redirect starts from.
std::mutex tlsClientsMutex;
// Holds bare addresses and owns nothing, so an entry has to leave before its client is destroyed.
std::set<const httplib::Client *> tlsClients;

bool isTlsClient(const httplib::Client *client)
{
    std::lock_guard<std::mutex> lock(tlsClientsMutex);
    return tlsClients.count(client) != 0;
}

// Redirects followed for one request; the library's own limit is 20.
constexpr int kMaxRedirects = 10;

// One request whose answer is read through a receiver that stops at
// Util::kMaxAnswerBytes: an answer announced as longer is refused on its
// headers, one that turns out longer (chunked, or compressed) as soon as it
// passes the bound, so no more than the bound is ever held. A refused answer
// is logged and ends as the library's "canceled" error, a request without a
// response, as a connection that broke off would.
httplib::Result issue(httplib::Client &client, const std::string &method, const std::string &path,
    const std::string &body, const std::string &contentType)
{
    constexpr uint64_t kLimit = static_cast<uint64_t>(Util::kMaxAnswerBytes);
    httplib::Request request;
    request.method = method;
    request.path = path;
    if (method != "GET") {
        request.headers.emplace("Content-Type", contentType);
        request.body = body;
    }
    bool tooLong = false;
    std::string received;
    request.response_handler = [&tooLong](const httplib::Response &response) {
        if (response.has_header("Content-Length") && response.get_header_value<uint64_t>("Content-Length") > kLimit) {
            tooLong = true;
            return false;
        }
        return true;
    };
    request.content_receiver = [&tooLong, &received](const char *data, size_t length, uint64_t, uint64_t) {
        if (received.size() + length > kLimit) {
            tooLong = true;
            return false;
        }
        received.append(data, length);
        return true;
    };
    httplib::Result result = client.send(request);
    if (tooLong) {
        // The query string carries the identifier; the path names the query.
        const std::string::size_type query = path.find('?');
        qWarning().noquote() << "http answer refused,more than" << Util::kMaxAnswerBytes
                             << "bytes:" << QString::fromStdString(method) << Util::logSafe(path.substr(0, query));
        return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Canceled);
    }
    if (result)
        result->body = std::move(received);
    return result;
}

} // namespace

// One wait on the network thread: a child of the thread's context, so that
// it goes with the context when the thread ends, and with it the
// continuation and whatever that holds.
class HttpWorker::PendingWait final : public QObject
{
public:
    PendingWait(QObject *context, std::function<void(bool)> then)
        : QObject(context)
        , _then(std::move(then))
    {
    }

    void start(int milliseconds) { _timer.start(milliseconds, Qt::PreciseTimer, this); }

    // Runs the continuation once, and disposes of this wait.
    void finish(bool completed)
    {
        // A QBasicTimer repeats, so it is stopped first. The continuation is moved out before it
        // is called, so a second finish() before the deferred deletion finds nothing to run.
        _timer.stop();
        std::function<void(bool)> then = std::move(_then);
        _then = nullptr;
        deleteLater();
        if (then)
            then(completed);
    }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() == _timer.timerId())
            finish(true);
    }

private:
    QBasicTimer _timer;
    std::function<void(bool)> _then;
};

// The state of one request's attempts, carried from one attempt to the next
// across the pauses.
struct HttpWorker::Attempts
{
    HttpWorker::Send send;
    HttpWorker::Handle handle;
    std::function<void()> then;
    int count = 0;
    int pauseMs = 0;
    int made = 0;
};

const HttpWorker::Timeouts HttpWorker::kStandardTimeouts { 0, 5000000, 5, 0 };
const HttpWorker::Timeouts HttpWorker::kReportTimeouts { 5, 0, 5, 0 };
// Milliseconds, indexed by the position waitRequestDelay() obtains: 60000 is one minute, 300000
// five.
const std::array<int, 7> HttpWorker::kRequestDelays { 0, 60000, 60000, 60000, 6000, 6000, 300000 };

std::shared_ptr<HttpWorker> HttpWorker::create(
    Settings &settings, NetworkThread &network, const Timeouts &timeouts, QObject *owner)
{
    return std::shared_ptr<HttpWorker>(new HttpWorker(settings, network, timeouts, owner));
}

HttpWorker::HttpWorker(Settings &settings, NetworkThread &network, const Timeouts &timeouts, QObject *owner)
    : _settings(settings)
    , _network(network)
    , _owner(owner)
{
    _network.workerStarted();
    const std::string baseUrl = _settings.getHttpServer().toStdString();
    try {
        // Empty client certificate and key: the platform authenticates the
        // device by its identifier, not by a client certificate. Server
        // certificates are verified against the system's trusted roots
        // (the library's default when no CA path is given).
        _client = std::make_shared<httplib::Client>(baseUrl, std::string(), std::string());
    } catch (const std::exception &e) {
        // An unsupported scheme in "System/HttpServer": every attempt then
        // fails as a connection error instead of the program ending here.
        qWarning().noquote() << "http client not created for" << Util::logSafe(baseUrl) << e.what();
    }
    if (_client) {
        _client->set_connection_timeout(timeouts.connectSec, timeouts.connectUsec);
        _client->set_read_timeout(timeouts.readSec, timeouts.readUsec);
        _client->set_keep_alive(true);
        // Redirects are followed by send(), which keeps them on https.
        _client->set_follow_location(false);
        if (QString::fromStdString(baseUrl).startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
            std::lock_guard<std::mutex> lock(tlsClientsMutex);
            tlsClients.insert(_client.get());
        }
    }
}

HttpWorker::~HttpWorker()
{
    // The entry goes while the client still exists. If it stayed, a later http client allocated at
    // the same address would count as https, and send() would refuse its redirects to http.
    if (_client) {
        std::lock_guard<std::mutex> lock(tlsClientsMutex);
        tlsClients.erase(_client.get());
    }
    _network.workerEnded();
}

bool HttpWorker::isRunning() const
{
    // Work stops either because this worker was abandoned or because the whole network is closing.
    return _running.load() && !_network.isClosing();
}

void HttpWorker::detach()
{
    {
        std::lock_guard<std::mutex> lock(_ownerMutex);
        _owner = nullptr;
    }
    _running = false;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _queue.clear();
        _heldBack.clear();
    }
    if (_client)
        _client->stop(); // cuts a request on the wire; safe from another thread
    // The waits end on the thread they run on; the job holds this worker
    // until then.
    runOnThread([](HttpWorker &worker) { worker.cancelWaits(); });
}

void HttpWorker::runOnThread(std::function<void(HttpWorker &)> job)
{
    // The job owns the worker until it has run, so the interface object may be gone by then.
    std::shared_ptr<HttpWorker> self = shared_from_this();
    postTo(_network.context(), [self, job = std::move(job)] { job(*self); });
}

void HttpWorker::runAttempts(Send send, Handle handle, std::function<void()> then)
{
    auto run = std::make_shared<Attempts>();
    run->send = std::move(send);
    run->handle = std::move(handle);
    run->then = std::move(then);
    run->count = _settings.getHttpRetryCount();
    // Negative values become 0 and one day is the ceiling: 86400 s times 1000 is 86400000, well
    // inside int, where an unlimited setting could overflow.
    run->pauseMs = std::clamp(_settings.getHttpRetryTime(), 0, 24 * 3600) * 1000;
    nextAttempt(run);
}

void HttpWorker::nextAttempt(const std::shared_ptr<Attempts> &run)
{
    // Checked on entry, so a count of 0 or less ends the run without sending or calling handle.
    // With a count of 2 and Retry both times, the run sends, pauses, sends, pauses and ends here
    // with made at 2.
    if (run->made >= run->count || !isRunning()) {
        endAttempts(run);
        return;
    }
    ++run->made;
    // Without a client the handler gets an ordinary connection error, so callers need no special
    // case.
    const httplib::Result result = _client
        ? _network.send(*_client, run->send)
        : httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Connection);
    // After a stop the result is dropped without asking the handler, as its error may come from
    // the cut itself.
    if (!isRunning() || run->handle(result) == Outcome::Done) {
        endAttempts(run);
        return;
    }
    std::shared_ptr<HttpWorker> self = shared_from_this();
    // The captured pointers keep the worker and the attempt state alive until the timer fires or
    // cancelWaits() ends the pause.
    wait(WaitKind::RetryPause, run->pauseMs, [self, run](bool completed) {
        if (completed)
            self->nextAttempt(run);
        else
            self->endAttempts(run);
    });
}

void HttpWorker::endAttempts(const std::shared_ptr<Attempts> &run)
{
    // Every finished run comes through here, even with nothing sent, so callers can hang the
    // release of a queue or gate on then.
    _network.attemptsEnded(run->made);
    if (run->then)
        run->then();
}

void HttpWorker::wait(WaitKind kind, int milliseconds, std::function<void(bool)> then)
{
    _network.waitStarting(kind, milliseconds);
    // A stopped worker must not start a timer: cancelWaits() may already have run and would miss
    // it.
    if (!isRunning()) {
        then(false);
        return;
    }
    auto *pending = new PendingWait(_network.context(), std::move(then));
    // Drops entries whose waits have been deleted, or the list would grow with each pause.
    _waits.erase(std::remove_if(_waits.begin(), _waits.end(), [](const QPointer<QObject> &w) { return w.isNull(); }),
        _waits.end());
    _waits.emplace_back(pending);
    pending->start(_network.scaled(milliseconds));
}

void HttpWorker::cancelWaits()
{
    // Taken out of the member first, since finish() runs continuations and the loop must not walk
    // a list they could change.
    const std::vector<QPointer<QObject>> waits = std::move(_waits);
    _waits.clear();
    for (const QPointer<QObject> &pending : waits) {
        if (pending)
            static_cast<PendingWait *>(pending.data())->finish(false);
    }
}

void HttpWorker::startQueue(bool delayTable, QueueRequest request)
{
    runOnThread([delayTable, request = std::move(request)](HttpWorker &worker) {
        worker._delayTable = delayTable;
        worker._queueRequest = request;
        worker._queueStarted = true;
        worker.takeNext();
    });
}

void HttpWorker::takeNext()
{
    if (!_queueStarted || _queueBusy || !isRunning())
        return;
    QVariant element;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (_exclusive || _queue.empty())
            return;
        element = _queue.front();
        // Removed before the delay, so clearQueue() no longer reaches an element that is waiting
        // for its turn to be sent.
        _queue.pop_front();
    }
    // Stays set through delay, attempts and pauses until the request calls done, so requests of
    // one queue do not overlap. A request that never calls done stalls the queue.
    _queueBusy = true;
    std::shared_ptr<HttpWorker> self = shared_from_this();
    auto request = [self, element](bool go) {
        if (!go)
            return; // abandoned: nothing more is taken
        self->_queueRequest(*self, element, [self] {
            self->_queueBusy = false;
            // Behind the jobs already posted, rather than nested in this one:
            // a long queue neither deepens the stack nor keeps other
            // interfaces waiting.
            self->runOnThread([](HttpWorker &worker) { worker.takeNext(); });
        });
    };
    if (_delayTable)
        waitRequestDelay(request);
    else
        request(true);
}

void HttpWorker::enqueue(const QVariant &element)
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        (_exclusive ? _heldBack : _queue).push_back(element);
    }
    // If the queue is busy or gated, takeNext() returns at once and the element is picked up after
    // done or endExclusive().
    runOnThread([](HttpWorker &worker) { worker.takeNext(); });
}

void HttpWorker::clearQueue()
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
}

bool HttpWorker::beginExclusive()
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    // Test and set happen under one lock, so of two threads calling together just one gets true.
    if (_exclusive)
        return false;
    _exclusive = true;
    return true;
}

void HttpWorker::endExclusive()
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _exclusive = false;
        // Held elements go behind those already queued: A in the queue with B and C held back
        // becomes A, B, C.
        _queue.insert(_queue.end(), _heldBack.begin(), _heldBack.end());
        _heldBack.clear();
    }
    // Called after the lock is released, because takeNext() locks the same non-recursive mutex. It
    // is called directly rather than posted, so endExclusive() has to run on the network thread.
    takeNext();
}

void HttpWorker::toOwner(std::function<void()> fn)
{
    // The lock is held across the post, so detach() cannot clear the owner between the test and
    // the use.
    std::lock_guard<std::mutex> lock(_ownerMutex);
    if (_owner)
        postTo(_owner, std::move(fn));
}

std::string HttpWorker::encodeParams(const Params &params)
{
    std::string out;
    for (const auto &param : params) {
        if (!out.empty())
            out += '&';
        // Names are written unescaped and must be plain; only values are encoded, so mac with
        // AA:BB gives mac=AA%3ABB.
        out += param.first;
        out += '=';
        out += percentEncode(param.second);
    }
    return out;
}

httplib::Result HttpWorker::get(httplib::Client &client, const std::string &path, const Params &params)
{
    return send(client, "GET", params.empty() ? path : path + '?' + encodeParams(params), {}, {});
}

httplib::Result HttpWorker::postForm(httplib::Client &client, const std::string &path, const Params &params)
{
    return send(client, "POST", path, encodeParams(params), "application/x-www-form-urlencoded");
}

httplib::Result HttpWorker::postJson(httplib::Client &client, const std::string &path, const std::string &json)
{
    return send(client, "POST", path, json, "application/json");
}

httplib::Result HttpWorker::send(
    httplib::Client &client, std::string method, std::string path, std::string body, const std::string &contentType)
{
    // Where the request goes, as a URL: the client's own origin stands as a
    // host no redirect can name, so a relative Location stays on the client.
    static const QString kOwnHost = QStringLiteral("client.invalid");
    const bool startedOnTls = isTlsClient(&client);
    QUrl current;
    current.setScheme(startedOnTls ? QStringLiteral("https") : QStringLiteral("http"));
    current.setHost(kOwnHost);
    std::unique_ptr<httplib::Client> other; // the client of another origin, once redirected there
    httplib::Client *target = &client;
    httplib::Result result = issue(*target, method, path, body, contentType);
    // A transport failure leaves the result empty, skips the loop and is returned as it came. A
    // status of exactly 300 is not followed.
    for (int hops = 0; result && result->status > 300 && result->status < 400 && result->has_header("Location");
         ++hops) {
        // Ten redirects are followed; an eleventh gives this error.
        if (hops == kMaxRedirects)
            return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::ExceedRedirectCount);
        const QString location = QString::fromStdString(result->get_header_value("Location"));
        // A Location of /login?x=1 takes scheme and placeholder host from current, so the host
        // test below leaves the target client unchanged.
        const QUrl next = current.resolved(QUrl(location, QUrl::TolerantMode));
        const QString scheme = next.scheme().toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            qWarning().noquote() << "http redirect refused,not http:" << Util::logSafe(location);
            return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Connection);
        }
        // Once on https, never back: the answer would come unprotected.
        if (current.scheme() == QLatin1String("https") && scheme == QLatin1String("http")) {
            qWarning().noquote() << "http redirect refused,https to http:" << Util::logSafe(location);
            return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Connection);
        }
        // A 303 asks for the result to be fetched with GET. Other redirect codes keep method and
        // body, so a POST is sent again as a POST.
        if (result->status == 303 && method != "GET") {
            method = "GET";
            body.clear();
        }
        path = next.path(QUrl::FullyEncoded).toStdString();
        if (path.empty())
            path = "/";
        if (next.hasQuery())
            path += '?' + next.query(QUrl::FullyEncoded).toStdString();
        if (next.host() != kOwnHost || scheme != current.scheme()) {
            QString origin = scheme + QStringLiteral("://") + next.host(QUrl::FullyEncoded);
            // QUrl gives -1 when the address names no port; the scheme's default then applies.
            if (next.port() != -1)
                origin += QLatin1Char(':') + QString::number(next.port());
            try {
                other = std::make_unique<httplib::Client>(origin.toStdString());
            } catch (const std::exception &) {
                qWarning().noquote() << "http redirect refused,bad address:" << Util::logSafe(location);
                return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Connection);
            }
            // Every interface of the player waits 5 s for a connection and
            // 5 s for each read.
            other->set_connection_timeout(5, 0);
            other->set_read_timeout(5, 0);
            other->set_follow_location(false);
            target = other.get();
        }
        // The https rule and later relative locations are judged from the latest hop, not from the
        // first request.
        current = next;
        result = issue(*target, method, path, body, contentType);
    }
    return result;
}

std::optional<int> HttpWorker::decimalCode(const std::string &text)
{
    bool ok = false;
    // An empty text, 12a or 2147483648, one past the int maximum, gives no value, so callers can
    // tell a failure from a real 0.
    const int value = QString::fromStdString(text).toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

void HttpWorker::logTransportFailure(const char *prefix, httplib::Error error, bool timeoutAsWarning)
{
    // Only a connection timeout can be raised to a warning; other errors stay at debug level.
    if (timeoutAsWarning && error == httplib::Error::ConnectionTimeout) {
        qWarning().noquote() << prefix << "http ConnectionTimeout";
        return;
    }
    qDebug().noquote() << QString::fromLatin1(prefix) + QStringLiteral(" failed,httplib err code:")
                       << static_cast<int>(error)
                       << "err message:" << QString::fromStdString(httplib::to_string(error));
}

void HttpWorker::waitRequestDelay(std::function<void(bool)> then)
{
    // Passes the highest valid index, 7 - 1 = 6. The position that comes back must not exceed it,
    // as it indexes the table unchecked.
    const int position = _network.takeRequestDelayPosition(static_cast<int>(kRequestDelays.size()) - 1);
    wait(WaitKind::RequestDelay, kRequestDelays[position], std::move(then));
}
