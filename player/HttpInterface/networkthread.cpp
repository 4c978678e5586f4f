#include "networkthread.h"

#include "Util/tsanannotations.h"
#include "Util/util.h"

#include <QObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// How often destruction cuts again while it waits for the thread. The
// library takes a request's socket only after the request has started; a cut
// that lands in between finds nothing to cut, and the request would run to
// its timeouts. Cutting again closes that gap.
const unsigned long kRecutMs = 100;

} // namespace

NetworkThread::NetworkThread()
    : _thread(new QThread)
    , _context(new QObject)
{
    _thread->setObjectName(QStringLiteral("network"));
    _context->moveToThread(_thread);
    // Emitted on the ending thread itself, before it is gone: the context,
    // and with it every wait (timers) and every job still queued for it,
    // is released on its own thread, as Qt requires for timers.
    QObject *context = _context;
    QThread *thread = _thread;
    QObject::connect(_thread, &QThread::finished, [context, thread] {
        delete context;
        TsanAnnotations::release(thread);
    });
    Util::prepareCrashHandler(_thread);
    _thread->start();
}

NetworkThread::~NetworkThread()
{
    cutRequestInProgress();
    _thread->quit();
    while (!_thread->wait(kRecutMs))
        cutRequestInProgress();
    // Everything the thread did, up to its end, happens before this
    // (QThread::wait's own synchronisation is invisible to sanitizers).
    TsanAnnotations::acquire(_thread);
    delete _thread;
}

void NetworkThread::cutRequestInProgress()
{
    std::lock_guard<std::mutex> lock(_requestMutex);
    _closing = true;
    if (_inFlight)
        _inFlight->stop(); // safe from another thread
}

bool NetworkThread::isClosing() const
{
    std::lock_guard<std::mutex> lock(_requestMutex);
    return _closing;
}

httplib::Result NetworkThread::send(
    httplib::Client &client, const std::function<httplib::Result(httplib::Client &)> &request)
{
    {
        std::lock_guard<std::mutex> lock(_requestMutex);
        if (_closing)
            return httplib::Result(std::unique_ptr<httplib::Response>(), httplib::Error::Canceled);
        _inFlight = &client;
    }
    httplib::Result result = request(client);
    std::lock_guard<std::mutex> lock(_requestMutex);
    _inFlight = nullptr;
    return result;
}

int NetworkThread::takeRequestDelayPosition(int last)
{
    int position = _delayPosition.load();
    while (!_delayPosition.compare_exchange_weak(position, std::min(position + 1, last))) { }
    return position;
}

void NetworkThread::resetRequestDelay()
{
    _delayPosition = 0;
}

int NetworkThread::scaled(int milliseconds) const
{
    const double length = std::round(milliseconds * _waitScale.load());
    return static_cast<int>(std::clamp(length, 0.0, static_cast<double>(std::numeric_limits<int>::max())));
}

void NetworkThread::waitStarting(WaitKind kind, int milliseconds)
{
    std::lock_guard<std::mutex> lock(_observerMutex);
    if (_waitObserver)
        _waitObserver(kind, milliseconds);
}

void NetworkThread::attemptsEnded(int attempts)
{
    std::lock_guard<std::mutex> lock(_observerMutex);
    if (_attemptsObserver)
        _attemptsObserver(attempts);
}

void NetworkThread::workerStarted()
{
    ++_liveCount;
}

void NetworkThread::workerEnded()
{
    --_liveCount;
}

void NetworkThread::setWaitScale(double scale)
{
    _waitScale = scale;
}

void NetworkThread::setWaitObserver(std::function<void(WaitKind, int)> observer)
{
    std::lock_guard<std::mutex> lock(_observerMutex);
    _waitObserver = std::move(observer);
}

void NetworkThread::setAttemptsObserver(std::function<void(int)> observer)
{
    std::lock_guard<std::mutex> lock(_observerMutex);
    _attemptsObserver = std::move(observer);
}

int NetworkThread::liveCount() const
{
    return _liveCount.load();
}
