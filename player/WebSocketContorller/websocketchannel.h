#pragma once

#include "reconnectpacing.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <mutex>

class QWebSocket;
class Settings;

// The connection to the platform's device gateway that the push channel and
// the binding channel share: its own thread, a socket that is reopened when
// lost, a ping every tick, and the connection URL with its token.
//
// Threads: the channel object, its socket and its tick timer live on the
// channel's worker thread and are used only there. start, stop and send may
// be called from any thread; they queue the work onto the worker thread.
// The signals are emitted on the worker thread, so receivers on other threads
// get them queued. _socketMutex guards the socket pointer; no socket call that
// may emit a signal is made while it is held.
class WebSocketChannel : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WebSocketChannel)

public:
    // Which enterprise and department ids the URL carries.
    enum class StoreIds {
        FromSettings, // the ids the last task document stored
        Unbound, // -1 and -1: the device is not bound to a store yet
    };

    ~WebSocketChannel() override;

    // Opens the connection 10 ms later on the channel's thread, unless a
    // socket already exists. Starts the tick timer if it is not running.
    void start();

    // The keep-alive tick: a ping, or a reconnection attempt paced by
    // ReconnectPacing. kTickIntervalMs unless set otherwise.
    static constexpr int kTickIntervalMs = 20000;
    void setTickInterval(int msec);

    // 32 upper-case hex digits: MD5 of the word, the Unix time in seconds
    // without its last two digits, and the device id. It changes every 100 s.
    static QString connectionToken(const QString &word, const QDateTime &now, const QString &deviceId);
    // The URL as it may appear in a log: the token's value replaced.
    static QString maskToken(const QString &url);

signals:
    void connected();
    void disconnected();
    void textMessageReceived(QString message);

public slots:
    void onConnected();
    void onDisconnected();
    void onTextMessageReceived(QString message);
    void onError(QAbstractSocket::SocketError error);

protected:
    WebSocketChannel(Settings *settings, StoreIds storeIds, const QString &threadName);

    // Closes the connection (code 1000) 10 ms later on the channel's thread
    // and stops the tick timer until the next start.
    void stop();
    // Sends one text frame on the channel's thread if there is a socket then.
    void send(const QString &text);

    Settings *settings() const { return _settings; }

private:
    QString connectionUrl() const;
    void connectStep();
    void closeStep();
    void tick();
    void sendNow(const QString &text);
    // Takes the socket out of the channel and cuts its four connections; the
    // caller then owns it. Requires _socketMutex.
    QWebSocket *detachSocketLocked();
    // Ends the current attempt or connection as lost: emits disconnected,
    // logs why and releases the socket, so that the tick reconnects.
    // Requires _socketMutex and a socket.
    void endFailedAttemptLocked();
    // Runs on the worker thread as it ends.
    void releaseOnThreadEnd();

    Settings *const _settings;
    const StoreIds _storeIds;
    QSharedPointer<QThread> _thread;
    QSharedPointer<QTimer> _tickTimer;
    QWebSocket *_socket = nullptr;
    std::mutex _socketMutex;
    // When the tick reconnects; used under _socketMutex.
    ReconnectPacing _pacing;
    // What sendNow last sent and logged; worker thread.
    QString _lastSent;
};
