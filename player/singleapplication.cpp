/*
 * Lets the first player of a program folder own a lock and a local socket, and lets a later one
 * pass it a message. The constructor derives the key that names both, tries the lock and, if it
 * gets it, starts listening. sendMessage writes one length-prefixed frame from the later instance;
 * the lambda in onNewConnection reads it, answers with one byte and emits the text. Both ends must
 * keep to the same frame layout.
 */
#include "singleapplication.h"

#include "Util/runtimedir.h"
#include "launchercontract.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // The canonical path resolves symbolic links, so a folder reached by two paths still gives one
    // key.
    const QByteArray folder = QDir(applicationDirPath()).canonicalPath().toUtf8();
    _key = QLatin1String(LauncherContract::kFolderKeyPrefix)
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Md5).toHex().left(16));

    _runtimeDir = RuntimeDir::path(&_runtimeError);
    if (_runtimeDir.isEmpty())
        return;
    _lock.reset(new QLockFile(QDir(_runtimeDir).filePath(_key + QLatin1String(LauncherContract::kPlayerLockSuffix))));
    // A lock left by a crashed player names a dead process and is taken over.
    _lock->setStaleLockTime(0);
    // tryLock(0) does not wait. Whatever makes it fail counts as a running player, not just a lock
    // held by one.
    _running = !_lock->tryLock(0);
    if (!_running)
        startServer();
}

SingleApplication::~SingleApplication()
{
    // Closed while the lock is still held, so the next player cannot be listening on this path
    // yet.
    if (_server)
        _server->close();
    if (_lock && !_running)
        _lock->unlock();
}

bool SingleApplication::isRunning() const
{
    return _running;
}

QString SingleApplication::instanceKey() const
{
    return _key;
}

QString SingleApplication::socketName() const
{
    return QDir(_runtimeDir).filePath(_key);
}

void SingleApplication::startServer()
{
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left behind belongs to a dead player.
    const QString name = socketName();
    QLocalServer::removeServer(name);
    if (!_server->listen(name)) {
        qWarning() << "single instance server listen failed:" << _server->errorString();
        // The player runs on with the lock but without a socket; a later instance's sendMessage
        // then returns false.
        return;
    }
    connect(_server, &QLocalServer::newConnection, this, &SingleApplication::onNewConnection);
}

void SingleApplication::onNewConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
            // Frame: 4-byte big-endian length, then UTF-8 text.
            while (socket->bytesAvailable() >= 4) {
                // peek leaves the header in the buffer, so an incomplete frame is read again from
                // its start at the next readyRead.
                QByteArray header = socket->peek(4);
                QDataStream stream(header);
                quint32 length = 0;
                stream >> length;
                // The limit of 1 MiB also keeps 4 + length, which is computed in 32 bits, from
                // wrapping around.
                if (length > 1024 * 1024) {
                    socket->abort();
                    return;
                }
                // {"message":"show"} has 18 bytes, so its frame needs 22; with 10 there, this
                // waits for more.
                if (socket->bytesAvailable() < qint64(4 + length))
                    return;
                socket->read(4);
                const QString message = QString::fromUtf8(socket->read(length));
                socket->write("\x01", 1);
                // The receiver may end the process while handling the message.
                socket->flush();
                emit messageReceived(message);
            }
        });
    }
}

bool SingleApplication::sendMessage(const QString &message, int timeoutMs)
{
    if (!_running)
        return false;
    QElapsedTimer timer;
    timer.start();
    QLocalSocket socket;
    socket.connectToServer(socketName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    const QByteArray payload = message.toUtf8();
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream << quint32(payload.size());
    frame.append(payload);
    socket.write(frame);
    // All waits share one budget: with 2000 ms, 500 are left after 1500. The minimum of 1 matters
    // because a negative timeout would wait without limit.
    const auto remaining = [&]() { return int(qMax<qint64>(1, timeoutMs - timer.elapsed())); };
    if (!socket.waitForBytesWritten(remaining()))
        return false;
    // Wait for the receiver's acknowledgement, so the message is not lost
    // when this process exits right away.
    const bool acknowledged = socket.waitForReadyRead(remaining()) && socket.read(1) == "\x01";
    socket.disconnectFromServer();
    return acknowledged;
}
