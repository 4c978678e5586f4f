#pragma once

#include <QApplication>
#include <QLockFile>
#include <QScopedPointer>

class QLocalServer;

// One player per installation. The first instance holds a lock file and
// listens on a local socket; a later instance finds the lock taken and can
// pass the running one a text message.
class SingleApplication final : public QApplication
{
    Q_OBJECT
    Q_DISABLE_COPY(SingleApplication)

public:
    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    bool isRunning() const;
    // Delivers the message to the running instance; false when it could not
    // be delivered within timeoutMs.
    bool sendMessage(const QString &message, int timeoutMs);

    // The name of the lock and of the local socket, derived from the program
    // folder so that two installations do not see each other.
    QString instanceKey() const;

signals:
    // Emitted on the GUI thread for every message of another instance.
    void messageReceived(const QString &message);

private:
    void startServer();
    void onNewConnection();

    QString _key;
    QScopedPointer<QLockFile> _lock;
    QLocalServer *_server = nullptr;
    bool _running = false;
};
