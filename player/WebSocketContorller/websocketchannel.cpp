#include "websocketchannel.h"

#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "Util/util.h"
#include "pushcontract.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>
#include <QWebSocket>
#include <mutex>

namespace {

const int kStepDelayMs = 10;

// The largest message and frame the gateway may send. A task document is a
// few hundred KiB at most; without a bound Qt would gather up to 2 GiB for one
// message and the player would copy it several times over.
const qint64 kMaxMessageBytes = 4 * 1024 * 1024;

QString pingText()
{
    return QStringLiteral("{\"msg\":\"%1\",\"msgType\":\"%2\"}")
        .arg(QLatin1String(PushContract::kPingMsg), QLatin1String(PushContract::kPingType));
}

} // namespace

WebSocketChannel::WebSocketChannel(Settings *settings, StoreIds storeIds, const QString &threadName)
    : _settings(settings)
    , _storeIds(storeIds)
    , _thread(new QThread)
    , _tickTimer(new QTimer)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");

    _tickTimer->setInterval(kTickIntervalMs);
    _tickTimer->setSingleShot(false);
    connect(_tickTimer.data(), &QTimer::timeout, this, &WebSocketChannel::tick);

    _thread->setObjectName(threadName);
    // The socket and the timer belong to the worker thread: they are released
    // there, after its event loop has ended and before it finishes.
    connect(
        _thread.data(), &QThread::finished, this, [this] { releaseOnThreadEnd(); }, Qt::DirectConnection);
    moveToThread(_thread.data());
    _tickTimer->moveToThread(_thread.data());
    Util::prepareCrashHandler(_thread.data());
    _thread->start(QThread::InheritPriority);
}

WebSocketChannel::~WebSocketChannel()
{
    _thread->quit();
    _thread->wait();
    // Everything the thread did, up to its end, happens before this
    // (QThread::wait's own synchronisation is invisible to sanitizers).
    TsanAnnotations::acquire(this);
}

void WebSocketChannel::releaseOnThreadEnd()
{
    _tickTimer->stop();
    QWebSocket *socket = nullptr;
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        socket = detachSocketLocked();
    }
    delete socket;
    TsanAnnotations::release(this);
}

void WebSocketChannel::start()
{
    postTo(this, [this] { QTimer::singleShot(kStepDelayMs, this, &WebSocketChannel::connectStep); });
}

void WebSocketChannel::stop()
{
    postTo(this, [this] { QTimer::singleShot(kStepDelayMs, this, &WebSocketChannel::closeStep); });
}

void WebSocketChannel::setTickInterval(int msec)
{
    QTimer *timer = _tickTimer.data();
    postTo(timer, [timer, msec] { timer->setInterval(msec); });
}

void WebSocketChannel::send(const QString &text)
{
    postTo(this, [this, text] { sendNow(text); });
}

QString WebSocketChannel::connectionToken(const QString &word, const QDateTime &now, const QString &deviceId)
{
    const QString text = word + QString::number(now.toSecsSinceEpoch() / 100) + deviceId;
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

QString WebSocketChannel::maskToken(const QString &url)
{
    static const QRegularExpression token(QStringLiteral("([?&]token=)[^&#]*"));
    QString masked = url;
    masked.replace(token, QStringLiteral("\\1********"));
    return masked;
}

QString WebSocketChannel::connectionUrl() const
{
    const QString mac = _settings->getMac();
    const bool bound = _storeIds == StoreIds::FromSettings;
    return QStringLiteral(
        "%1/netty-websocket/connect?deviceId=%2&deviceType=tonvale&enterpriseId=%3&deptId=%4&token=%5")
        .arg(_settings->getWebSocketServer(), mac)
        .arg(bound ? _settings->getEnterpriseId() : -1)
        .arg(bound ? _settings->getDepId() : -1)
        .arg(connectionToken(_settings->getWebSocketTokenWord(), Clock::now(), mac));
}

void WebSocketChannel::connectStep()
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        if (_socket)
            return;
        socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
        connect(socket, &QWebSocket::connected, this, &WebSocketChannel::onConnected);
        connect(socket, &QWebSocket::disconnected, this, &WebSocketChannel::onDisconnected);
        connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketChannel::onTextMessageReceived);
        connect(
            socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &WebSocketChannel::onError);
        connect(socket, &QWebSocket::sslErrors, this, [](const QList<QSslError> &errors) {
            for (const QSslError &error : errors)
                qWarning().noquote().nospace() << "webSocket sslError:" << error.errorString();
        });
        socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        _socket = socket;
    }

    // wss:// checks the gateway's certificate chain and host name against the
    // system's trusted roots; nothing is ever ignored.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    ssl.setCaCertificates(QSslConfiguration::systemCaCertificates());
    socket->setSslConfiguration(ssl);

    const QString text = connectionUrl();
    qInfo().noquote().nospace() << "webSocket connect:" << Util::maskIdIn(maskToken(text), settings()->getMac());
    // Opened outside the lock: a URL that cannot be used fails at once and
    // the socket's signals come back into the slots, which take the lock.
    socket->open(QUrl(text, QUrl::TolerantMode));
    // QWebSocket refuses an invalid URL or a scheme other than ws and wss
    // inside open(): it emits error but, never having left the unconnected
    // state, never disconnected. Such an attempt ends here as a failed one,
    // or the socket would stay and the tick would never try again. A
    // connection refused at once has already ended through onDisconnected.
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        if (_socket == socket && socket->state() == QAbstractSocket::UnconnectedState)
            endFailedAttemptLocked();
    }

    if (!_tickTimer->isActive())
        _tickTimer->start();
}

void WebSocketChannel::closeStep()
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        socket = detachSocketLocked();
    }
    if (socket) {
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        // The close frame must leave before the socket goes.
        socket->flush();
        socket->deleteLater();
    }
    _tickTimer->stop();
}

void WebSocketChannel::tick()
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        if (_pacing.tick(_socket != nullptr) == ReconnectPacing::Step::Reconnect) {
            start();
            return;
        }
        socket = _socket;
    }
    // Still valid after the lock is released: it is deleted only by deferred
    // deletion on this thread.
    if (socket)
        socket->sendTextMessage(pingText());
}

void WebSocketChannel::sendNow(const QString &text)
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard<std::mutex> locker(_socketMutex);
        socket = _socket;
    }
    if (!socket)
        return;
    const qint64 bytes = socket->sendTextMessage(text);
    // The status goes out every 20 s and at every song, which the play loop
    // logs already: the first one on a connection is logged.
    if (!_lastSent.isEmpty())
        return;
    _lastSent = text;
    qDebug().nospace() << "sendTaskInfo,bytes:" << bytes;
}

QWebSocket *WebSocketChannel::detachSocketLocked()
{
    QWebSocket *socket = _socket;
    _socket = nullptr;
    if (socket)
        socket->disconnect(this);
    return socket;
}

void WebSocketChannel::onConnected()
{
    qDebug() << "webSocket is connected";
    _lastSent.clear(); // the first status on a new connection is logged
    emit connected();
}

void WebSocketChannel::onDisconnected()
{
    std::lock_guard<std::mutex> locker(_socketMutex);
    if (!_socket || sender() != _socket)
        return;
    endFailedAttemptLocked();
}

void WebSocketChannel::endFailedAttemptLocked()
{
    emit disconnected();
    // Qt closes the connection itself (1009) when a message or frame is over
    // the bound, before gathering it.
    if (_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        qWarning().noquote().nospace() << "push message refused,larger than " << kMaxMessageBytes << " bytes";
    qWarning().noquote().nospace() << "webScoket is disconnected,err:" << Util::logSafe(_socket->errorString())
                                   << ",closeReason err:" << Util::logSafe(_socket->closeReason());
    // Deferred: the socket may be inside one of its own signals.
    detachSocketLocked()->deleteLater();
}

void WebSocketChannel::onError(QAbstractSocket::SocketError error)
{
    std::lock_guard<std::mutex> locker(_socketMutex);
    if (!_socket || sender() != _socket)
        return;
    qWarning().noquote().nospace() << "webSocket err:"
                                   << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error)
                                   << ",errString:" << Util::logSafe(_socket->errorString()) << ","
                                   << Util::logSafe(_socket->closeReason());
}

void WebSocketChannel::onTextMessageReceived(QString message)
{
    qDebug().noquote() << Util::logSafe(message);
    emit textMessageReceived(message);
}
