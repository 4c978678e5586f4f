#pragma once

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <memory>

class QFile;
class QThread;
class QUrl;
namespace httplib {
class Client;
}

// Fetches the installer and its detached signature ("<url path>.sig") into the
// save directory. Lives on its own worker thread; its signals reach the window
// queued. A missing signature fails the download like any other fetch error.
class Downloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Downloader)

public:
    Downloader(const QString &saveDir, const QString &url);
    ~Downloader() override;

    // Schedules the download job on the worker thread and returns at once.
    void start();
    // Sets the stop flag and releases the client once no request uses it.
    void stop();

    // The URL's last path segment, fully decoded.
    static QString fileNameOf(const QUrl &url);
    // False for a decoded name that would leave the save directory.
    static bool isPlainFileName(const QString &name);

signals:
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(QString filename = QString(""));

private:
    void run();
    // GET path into file; false on a transport error, a status other than
    // 200, a missing "Content-Length", a size above maxSize (when > 0), a
    // short write or a size mismatch. Must be called with _mutex held.
    // Redirects are followed (up to 10), never from https to http.
    bool fetch(const QUrl &url, QFile &file, bool reportProgress, qint64 maxSize);
    // One GET of path on _client; a redirect returns false with *redirect
    // set to its Location.
    bool fetchOnce(const std::string &path, QFile &file, bool reportProgress, qint64 maxSize, QString *redirect);
    // Makes _client for the URL's scheme, host and port.
    bool connectTo(const QUrl &url);

    QString _saveDir;
    QString _url;
    QSharedPointer<QThread> _thread;
    std::shared_ptr<httplib::Client> _client;
    std::atomic_bool _stop { false };
    QMutex _mutex;
};
