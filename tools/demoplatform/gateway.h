#pragma once

#include "platformstate.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <future>
#include <map>
#include <memory>

class QWebSocket;
class QWebSocketServer;

// The device gateway: devices connect to "/netty-websocket/connect" with their
// id, the store ids and a token made with the shared word. A device that is not
// bound yet connects with the store ids -1 (its binding channel), a bound one
// with its store's ids (its push channel). The gateway records pings and play
// status messages and pushes messages to either kind of channel.
// Lives on the thread that created it; push() may be called from any thread.
class Gateway final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Gateway)

public:
    enum class Channel { Push, Binding };
    // The answer to a push made from another thread.
    using PushResult = std::shared_ptr<std::promise<int>>;

    Gateway(PlatformState &state, QString tokenWord, NowFunction now, QObject *parent = nullptr);
    ~Gateway() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;

    // Sends {"msg":msg,"msgType":type} to every open channel of that kind of the
    // device. Returns how many received it, or -1 when the gateway's thread did
    // not answer in time.
    int push(const std::string &device, const std::string &msgType, const std::string &msg, Channel channel);

    // The outage switch: on, every open channel is closed (1001, going away)
    // and new handshakes are refused (HTTP 403) until it is turned off.
    // Returns how many channels it closed, or -1 when the gateway's thread
    // did not answer in time. Any thread.
    int setOutage(bool on);
    bool outage() const { return _outage; }

signals:
    // A channel passed the token check (for tests and the log).
    void channelOpened(const QString &device, Gateway::Channel channel);
    // Internal: a push from another thread, queued to the gateway's own. A
    // queued signal rather than a queued functor: the connection keeps its
    // slot, and only the arguments travel (and are freed where they are used).
    void pushRequested(const std::string &device, const std::string &text, Gateway::Channel channel,
        const Gateway::PushResult &result);
    // Internal: the outage switch from another thread, queued likewise.
    void outageRequested(bool on, const Gateway::PushResult &result);

private:
    struct Peer
    {
        std::string device;
        Channel channel = Channel::Push;
    };

    void onNewConnection();
    void onTextMessage(QWebSocket *socket, const QString &text);
    void onClosed(QWebSocket *socket);
    int pushHere(const std::string &device, const std::string &text, Channel channel);
    int setOutageHere(bool on);
    // Waits, bounded, for the answer to a request queued to the gateway's thread.
    static int answerOf(const PushResult &result);
    void publishChannels(const std::string &device);
    // Empty when the connection is acceptable, else why not.
    QString checkRequest(const QWebSocket &socket, Peer *peer) const;

    PlatformState &_state;
    QString _tokenWord;
    NowFunction _now;
    QWebSocketServer *_server;
    std::map<QWebSocket *, Peer> _peers;
    // Written on the gateway's thread, read by the HTTP server's.
    std::atomic<bool> _outage { false };
};

Q_DECLARE_METATYPE(Gateway::Channel)
Q_DECLARE_METATYPE(Gateway::PushResult)
Q_DECLARE_METATYPE(std::string)
