#pragma once

#include <QApplication>
#include <QLockFile>
#include <QScopedPointer>

class QLocalServer;

// One player per installation and account. The first instance holds a lock
// file and listens on a local socket, both in the account's private run-time
// folder (RuntimeDir); a later instance finds the lock taken and can pass the
// running one a text message. Nothing another account creates can look like
// a running player.
class SingleApplication final : public QApplication
{
    Q_OBJECT
    Q_DISABLE_COPY(SingleApplication)

public:
    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    bool isRunning() const;
    // False when no private run-time folder could be found: the instance
    // check is impossible and the player must not run; runtimeError() says
    // why.
    bool hasRuntimeFolder() const { return !_runtimeDir.isEmpty(); }
    QString runtimeError() const { return _runtimeError; }
    // Delivers the message to the running instance; false when it could not
    // be delivered within timeoutMs.
    bool sendMessage(const QString &message, int timeoutMs);

    // The name of the lock and of the local socket, derived from the program
    // folder so that two installations do not see each other.
    QString instanceKey() const;
    // The private run-time folder the lock, the socket and the launcher's
    // files live in.
    QString runtimeFolder() const { return _runtimeDir; }

signals:
    // Emitted on the GUI thread for every message of another instance.
    void messageReceived(const QString &message);

private:
    void startServer();
    // A path in the run-time folder: the socket is nobody else's either.
    QString socketName() const;
    void onNewConnection();

    QString _key;
    QString _runtimeDir;
    QString _runtimeError;
    QScopedPointer<QLockFile> _lock;
    QLocalServer *_server = nullptr;
    bool _running = false;
};
