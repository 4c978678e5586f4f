#pragma once

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QFile;
class UpdateManifest;
class QThread;
class QUrl;
namespace httplib {
class Client;
}

// Fetches an update into a private work folder under fixed names, never
// under a name the URL chooses: first the signed manifest (U.manifest,
// U.manifest.sig), which must pass UpdateManifest::check against what the
// window read before the download (trusted key, installed version, versions
// rolled back), then the installer U, whose SHA-256 must be the manifest's.
// The installer that passed is left read-only; whatever fails is removed by
// the window with the work folder. Lives on its own worker thread; its
// signals reach the window queued.
class Downloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Downloader)

public:
    // What a manifest is checked against; fixed before anything is fetched.
    struct Trust
    {
        QByteArray publicKey;
        QString installedVersion;
        QStringList failedVersions;
    };

    // The largest installer fetched, the same bound the root side's package
    // download has: the installers and packages of the player's programs
    // are tens of MB. Every download has its bound (the manifest and its
    // signature far smaller ones), checked against the "Content-Length"
    // before the body and by the receiver as the body arrives.
    static constexpr qint64 MaxInstallerSize = 512 * 1024 * 1024;

    // Names of the files in the work folder.
    static QString installerFileName();
    static QString manifestFileName() { return QStringLiteral("update.manifest"); }
    static QString signatureFileName() { return QStringLiteral("update.manifest.sig"); }

    Downloader(const QString &workDir, const QString &url, const Trust &trust);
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
    // filename: the verified installer's name in the work folder, empty when
    // the download or a check failed; version: the manifest's version.
    void finished(QString filename = QString(""), QString version = QString());

private:
    void run();
    // GET url into workDir/name; false after logging why.
    bool fetchTo(const QUrl &url, const QString &name, bool reportProgress, qint64 maxSize);
    // Whether the fetched manifest passes UpdateManifest::check; false after
    // logging why.
    bool checkManifest(const QString &fileName, UpdateManifest *accepted);
    // GET path into file; false on a transport error, a status other than
    // 200, a missing "Content-Length", a size above maxSize, a body longer
    // than its "Content-Length" (read no further), a short write or a size
    // mismatch. Must be called with _mutex held.
    // Redirects are followed (up to 10), never from https to http.
    bool fetch(const QUrl &url, QFile &file, bool reportProgress, qint64 maxSize);
    // One GET of path on _client; a redirect returns false with *redirect
    // set to its Location.
    bool fetchOnce(const std::string &path, QFile &file, bool reportProgress, qint64 maxSize, QString *redirect);
    // Makes _client for the URL's scheme, host and port.
    bool connectTo(const QUrl &url);

    QString _saveDir;
    QString _url;
    Trust _trust;
    QSharedPointer<QThread> _thread;
    std::shared_ptr<httplib::Client> _client;
    std::atomic_bool _stop { false };
    QMutex _mutex;
};
