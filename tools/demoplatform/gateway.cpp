/*
 * Accepts device WebSocket connections, checks path, ids and token, and keeps the accepted sockets
 * in one map of peers that channel counts, pushes and the outage switch all work from. Socket
 * signals arrive on the object's own thread and the map is touched only there, so it needs no
 * lock. A call from another thread travels as a queued signal carrying a promise, and the caller
 * waits for the answer. Each change of the map is followed by publishing the affected devices'
 * counts to the shared state.
 */
#include "gateway.h"

#include "gatewaytoken.h"
#include "pushcontract.h"

#include <QRegularExpression>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <future>
#include <set>

using nlohmann::json;

namespace {

// Built once, on first use. Letters, digits, underscore and hyphen are allowed, 1 to 64 of them:
// "lamp_7-A" passes, an empty id or one with a slash does not.
const QRegularExpression &deviceIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z_-]{1,64}$"));
    return pattern;
}

} // namespace

Gateway::Gateway(PlatformState &state, QString tokenWord, NowFunction now, QObject *parent)
    : QObject(parent)
    , _state(state)
    , _tokenWord(std::move(tokenWord))
    , _now(std::move(now))
    , _server(new QWebSocketServer(QStringLiteral("tonvale-demo-gateway"), QWebSocketServer::NonSecureMode, this))
{
    // Queued signals keep copies of their arguments in an event, so these types have to be known
    // to Qt's meta-type system before the queued connections below can carry them.
    qRegisterMetaType<Gateway::Channel>();
    qRegisterMetaType<Gateway::PushResult>();
    qRegisterMetaType<std::string>();
    connect(_server, &QWebSocketServer::newConnection, this, &Gateway::onNewConnection);
    // Called during the handshake, on this thread: a refusal answers 403,
    // so a device never sees its channel open during an outage.
    connect(_server, &QWebSocketServer::originAuthenticationRequired, this,
        [this](QWebSocketCorsAuthenticator *authenticator) { authenticator->setAllowed(!_outage); });
    // Runs in this object's event loop; setting the promise is what wakes the thread waiting in
    // answerOf().
    connect(
        this, &Gateway::outageRequested, this,
        [this](bool on, const PushResult &result) { result->set_value(setOutageHere(on)); }, Qt::QueuedConnection);
    connect(
        this, &Gateway::pushRequested, this,
        [this](const std::string &device, const std::string &text, Channel channel, const PushResult &result) {
            result->set_value(pushHere(device, text, channel));
        },
        Qt::QueuedConnection);
}

Gateway::~Gateway()
{
    // Disconnecting comes first: otherwise a disconnected signal raised by abort() would reach
    // onClosed(), which erases from the map this loop is walking.
    for (auto &[socket, peer] : _peers) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    _server->close();
}

bool Gateway::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (_server->listen(address, port))
        return true;
    if (error)
        *error = QStringLiteral("gateway cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(_server->errorString());
    return false;
}

quint16 Gateway::port() const
{
    return _server->serverPort();
}

// The first failed check decides the reason, and the peer is filled in only once all of them have
// passed. Ids -1 and -1 give a binding channel; 12 and 34 give a push channel, and so does -1 with
// 34, because both must be -1 for binding.
QString Gateway::checkRequest(const QWebSocket &socket, Peer *peer) const
{
    const QUrl url = socket.requestUrl();
    if (url.path() != QLatin1String("/netty-websocket/connect"))
        return QStringLiteral("unknown path");
    const QUrlQuery query(url);
    const QString device = query.queryItemValue(QStringLiteral("deviceId"));
    if (!deviceIdPattern().match(device).hasMatch())
        return QStringLiteral("bad deviceId");
    if (query.queryItemValue(QStringLiteral("deviceType")) != QLatin1String("tonvale"))
        return QStringLiteral("bad deviceType");
    // A missing or non-numeric id clears its flag, so it is refused instead of being taken for
    // store 0.
    bool enterpriseOk = false;
    bool deptOk = false;
    const qint64 enterprise = query.queryItemValue(QStringLiteral("enterpriseId")).toLongLong(&enterpriseOk);
    const qint64 dept = query.queryItemValue(QStringLiteral("deptId")).toLongLong(&deptOk);
    if (!enterpriseOk || !deptOk)
        return QStringLiteral("bad enterpriseId or deptId");
    if (!GatewayToken::accepts(_tokenWord, _now(), device, query.queryItemValue(QStringLiteral("token"))))
        return QStringLiteral("bad token");
    peer->device = device.toStdString();
    peer->channel = (enterprise == -1 && dept == -1) ? Channel::Binding : Channel::Push;
    return {};
}

void Gateway::onNewConnection()
{
    // Several connections may be waiting by the time the signal is handled, so the queue is
    // drained until it returns null.
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        Peer peer;
        // A handshake accepted just before the outage began.
        const QString refusal = _outage ? QStringLiteral("gateway outage") : checkRequest(*socket, &peer);
        const std::string path = socket->requestUrl().path().toStdString();
        if (!refusal.isEmpty()) {
            const auto code
                = _outage ? QWebSocketProtocol::CloseCodeGoingAway : QWebSocketProtocol::CloseCodePolicyViolated;
            const QString device = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("deviceId"));
            // The id comes from a connection that was refused, so it is recorded only when it has
            // the form of a device id; otherwise just the log mentions the refusal.
            if (deviceIdPattern().match(device).hasMatch())
                _state.recordRequest(device.toStdString(), "WS", path, int(code), refusal.toStdString());
            qWarning().noquote() << "gateway refused a connection:" << refusal;
            socket->close(code, refusal);
            socket->deleteLater();
            continue;
        }
        // The peer must be in the map before anything else happens: the message and close handlers
        // look the socket up there, and publishChannels() counts from it.
        _peers[socket] = peer;
        _state.recordRequest(peer.device, "WS", path, 101, peer.channel == Channel::Push ? "push" : "binding");
        connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { onTextMessage(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
        publishChannels(peer.device);
        emit channelOpened(QString::fromStdString(peer.device), peer.channel);
    }
}

void Gateway::onTextMessage(QWebSocket *socket, const QString &text)
{
    const auto it = _peers.find(socket);
    if (it == _peers.end())
        return;
    const std::string &device = it->second.device;
    const QByteArray bytes = text.toUtf8();
    // Parsing with exceptions off turns malformed text into a value that is not an object, which
    // then falls through to the unrecognised message record.
    const json message = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    // The null default keeps whatever JSON type was sent, so a missing field or one of another
    // type just compares unequal.
    if (message.is_object() && message.value("msg", json()) == PushContract::kPingMsg
        && message.value("msgType", json()) == PushContract::kPingType) {
        _state.recordPing(device);
        return;
    }
    // The type has to arrive as text; the same number sent as a JSON number is not taken for a
    // play status. The content of "msg" is handed on as it is, whatever its JSON type.
    if (message.is_object() && message.value("msgType", json()) == std::to_string(PushContract::kPlayStatus)
        && message.contains("msg")) {
        _state.recordStatus(device, message.at("msg"));
        return;
    }
    _state.recordRequest(device, "WS", "text", 0, "unrecognised message");
}

void Gateway::onClosed(QWebSocket *socket)
{
    const auto it = _peers.find(socket);
    if (it == _peers.end())
        return;
    // Copied because erasing the peer destroys the string, which is still needed to publish the
    // counts afterwards.
    const std::string device = it->second.device;
    _peers.erase(it);
    socket->deleteLater();
    publishChannels(device);
}

// Counts afresh from the map instead of adjusting counters, so it must run after the map has
// changed. When the last channel is gone it publishes 0 and 0, which is how the state learns of
// it.
void Gateway::publishChannels(const std::string &device)
{
    int push = 0;
    int binding = 0;
    for (const auto &[socket, peer] : _peers) {
        if (peer.device == device)
            ++(peer.channel == Channel::Push ? push : binding);
    }
    _state.setChannels(device, push, binding);
}

int Gateway::pushHere(const std::string &device, const std::string &text, Channel channel)
{
    int delivered = 0;
    const QString frame = QString::fromStdString(text);
    for (const auto &[socket, peer] : _peers) {
        // A positive result means the socket took the frame for sending; the device does not
        // acknowledge it.
        if (peer.device == device && peer.channel == channel && socket->sendTextMessage(frame) > 0)
            ++delivered;
    }
    return delivered;
}

int Gateway::push(const std::string &device, const std::string &msgType, const std::string &msg, Channel channel)
{
    const std::string text = json { { "msg", msg }, { "msgType", msgType } }.dump();
    // On the gateway's own thread the work is done directly: waiting here for a queued signal
    // would block the very loop that has to handle it.
    if (QThread::currentThread() == thread())
        return pushHere(device, text, channel);
    // Shared between the caller and the queued signal, so an answer that comes after the caller
    // gave up still has a live promise to write to.
    auto result = std::make_shared<std::promise<int>>();
    emit pushRequested(device, text, channel, result);
    return answerOf(result);
}

int Gateway::setOutage(bool on)
{
    if (QThread::currentThread() == thread())
        return setOutageHere(on);
    auto result = std::make_shared<std::promise<int>>();
    emit outageRequested(on, result);
    return answerOf(result);
}

int Gateway::answerOf(const PushResult &result)
{
    // The wait is bounded so that a caller can never hang on a gateway that
    // is shutting down.
    std::future<int> future = result->get_future();
    // Giving up does not withdraw the queued request, so -1 means the outcome is unknown, not that
    // nothing was done.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return -1;
    return future.get();
}

int Gateway::setOutageHere(bool on)
{
    // Switching off only lets new handshakes in again; closed channels come back when the devices
    // reconnect.
    _outage = on;
    if (!on)
        return 0;
    // Every channel goes at once: the peers are forgotten now, so pushes find
    // none, and each socket is freed once its close has gone out.
    std::map<QWebSocket *, Peer> closing;
    closing.swap(_peers);
    std::set<std::string> devices;
    for (auto &[socket, peer] : closing) {
        devices.insert(peer.device);
        _state.recordRequest(peer.device, "WS", "outage", 1001, "closed by the gateway outage");
        // Cuts the link to onClosed(), since these peers have already left the map; the connection
        // made next leaves the socket to free itself.
        socket->disconnect(this);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("gateway outage"));
    }
    // The set gives one update per device however many channels it had: three sockets of two
    // devices make two updates, while the result is 3.
    for (const std::string &device : devices)
        publishChannels(device);
    if (!closing.empty())
        qWarning().noquote() << "gateway outage: closed" << closing.size() << "channels";
    return int(closing.size());
}
