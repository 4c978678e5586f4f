/*
 * Downloads an update on a worker thread and reports the outcome in one finished signal, with an
 * empty file name for a failure. start() queues run() there, and run() goes in a fixed order:
 * manifest and signature, the check of the two, the installer, its hash, its permissions; the
 * first step that fails ends the job. Each file passes through fetchTo(), which opens it, fetch(),
 * which follows redirects, and fetchOnce(), which makes a single request. run() holds _mutex from
 * before the first request until it returns, so stop() can release the shared _client only when no
 * request is using it.
 */
#include "downloader.h"

#include "Log/updatelog.h"
#include "Log/updateruntime.h"
#include "Manifest/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <httplib.h>

namespace {

// In bytes. It serves twice: as the limit of the signature's download and as the most that
// checkManifest() reads back from the file.
constexpr qint64 MaxSignatureDownload = 4096;
// Redirects followed for one file; the library's own limit is 20.
constexpr int MaxRedirects = 10;

} // namespace

QString Downloader::installerFileName()
{
    return QStringLiteral("TonvaleSetup") + UpdateRuntime::programSuffix();
}

Downloader::Downloader(const QString &workDir, const QString &url, const Trust &trust)
    : _saveDir(workDir)
    , _url(url)
    , _trust(trust)
    , _thread(new QThread)
{
    // finished is emitted in the worker thread, where this object lives by then, so stop() runs
    // there directly, after the event loop has ended.
    connect(_thread.data(), &QThread::finished, this, &Downloader::stop);
    _thread->start(QThread::InheritPriority);
    moveToThread(_thread.data());
}

Downloader::~Downloader()
{
    // quit() ends the event loop but does not interrupt a run() in progress; wait() sits that out,
    // so no member is destroyed under a request.
    _thread->quit();
    _thread->wait();
    _client.reset();
    _thread.reset();
}

void Downloader::start()
{
    // The timer's context is this object, so run() is called from the worker's event loop and not
    // in the caller's thread.
    QTimer::singleShot(1, this, &Downloader::run);
}

void Downloader::stop()
{
    // Set before the lock is taken: run() may hold _mutex for a whole download and looks at the
    // flag between files and between redirects. Locking first would keep the flag from it until it
    // had finished.
    _stop = true;
    QMutexLocker locker(&_mutex);
    _client.reset();
}

QString Downloader::fileNameOf(const QUrl &url)
{
    // The segment is cut from the encoded path so that an encoded "/" stays
    // inside the name, where isPlainFileName() can see it.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    // "/a/b%2Fc" gives "b%2Fc" here and "b/c" once decoded. A path ending in "/" gives an empty
    // name, which run() refuses.
    const QString segment = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

bool Downloader::isPlainFileName(const QString &name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The backslash counts because Windows separates folders with it too. An empty name passes
    // this test, so run() checks for that separately.
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void Downloader::run()
{
    QDir dir(_saveDir);
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        qWarning().noquote() << QStringLiteral("create dir:") + _saveDir + QStringLiteral("err");
        // Every way out of run() emits finished exactly once; a new early return has to do the
        // same or the receiver waits for nothing.
        emit finished();
        return;
    }

    const QUrl url(_url, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qWarning().noquote() << QStringLiteral("url:") + UpdateLog::safe(_url) + QStringLiteral(" is invalid");
        emit finished();
        return;
    }

    // The name only has to match the manifest's; nothing is saved under it.
    const QString fileName = fileNameOf(url);
    if (fileName.isEmpty() || !isPlainFileName(fileName)) {
        qWarning().noquote() << QStringLiteral("file name:") + UpdateLog::safe(fileName)
                + QStringLiteral(" is not allowed");
        emit finished();
        return;
    }

    QMutexLocker locker(&_mutex);
    // stop() may have been called before the timer fired or while the checks above ran.
    if (_stop) {
        emit finished();
        return;
    }

    const auto sibling = [&url](const QString &suffix) {
        // The suffix joins the path and not the whole URL text: "/a/b.exe" becomes
        // "/a/b.exe.manifest" even when a query follows it.
        QUrl next = url;
        next.setPath(url.path(QUrl::FullyDecoded) + suffix, QUrl::DecodedMode);
        return next;
    };
    // The signature is not requested when the manifest failed. Neither reports progress, so the
    // progress signal counts the installer's bytes alone.
    if (!fetchTo(sibling(QStringLiteral(".manifest")), manifestFileName(), false, UpdateManifest::MaxSize)
        || !fetchTo(sibling(QStringLiteral(".manifest.sig")), signatureFileName(), false, MaxSignatureDownload)) {
        emit finished();
        return;
    }
    UpdateManifest manifest;
    if (!checkManifest(fileName, &manifest)) {
        emit finished();
        return;
    }

    const QString installer = _saveDir + QLatin1Char('/') + installerFileName();
    if (!fetchTo(url, installerFileName(), true, MaxInstallerSize)) {
        emit finished();
        return;
    }
    // What is checked is what runs: this very file, in a folder only this
    // account can write, made read-only before it is started.
    if (!manifest.matches(installer)) {
        qWarning().noquote() << "update refused: the installer's sha256 does not match the signed manifest:"
                             << UpdateLog::safe(_url);
        emit finished();
        return;
    }
    // The flags replace the file's permissions as a whole, so leaving out the Write ones is what
    // makes it read-only; the Exe ones keep it startable.
    if (!QFile::setPermissions(installer, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadUser | QFile::ExeUser)) {
        qWarning().noquote() << "update refused: the installer cannot be made read-only:" << installer;
        emit finished();
        return;
    }
    emit finished(installerFileName(), manifest.version);
}

bool Downloader::fetchTo(const QUrl &url, const QString &name, bool reportProgress, qint64 maxSize)
{
    QFile file(_saveDir + QLatin1Char('/') + name);
    // The flag is tested before the open, which would otherwise truncate the file. Being stopped
    // is no error and is not logged.
    if (_stop || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (!_stop)
            qWarning().noquote() << QStringLiteral("open file:") + file.fileName() + QStringLiteral(" failed,err:")
                    + file.errorString();
        return false;
    }
    const bool ok = fetch(url, file, reportProgress, maxSize);
    // Closed before anyone reads or runs it.
    file.close();
    return ok;
}

bool Downloader::checkManifest(const QString &fileName, UpdateManifest *accepted)
{
    QFile manifestFile(_saveDir + QLatin1Char('/') + manifestFileName());
    QFile signatureFile(_saveDir + QLatin1Char('/') + signatureFileName());
    if (!manifestFile.open(QIODevice::ReadOnly) || !signatureFile.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "update refused: the manifest cannot be read:" << manifestFile.errorString();
        return false;
    }
    // Copied to the caller's object only after an Accepted verdict, so a refusal leaves that
    // object untouched.
    UpdateManifest manifest;
    QString why;
    // One byte more than the limit is read, so an oversized manifest does not look like one of
    // exactly MaxSize bytes.
    const UpdateManifest::Verdict verdict = UpdateManifest::check(manifestFile.read(UpdateManifest::MaxSize + 1),
        signatureFile.read(MaxSignatureDownload), _trust.publicKey, fileName, _trust.installedVersion,
        _trust.failedVersions, &manifest, &why);
    if (verdict != UpdateManifest::Verdict::Accepted) {
        qWarning().noquote() << "update refused:" << why << "url:" << UpdateLog::safe(_url);
        return false;
    }
    qInfo().noquote() << "update manifest accepted: version" << manifest.version << "file"
                      << UpdateLog::safe(manifest.file);
    *accepted = manifest;
    return true;
}

bool Downloader::connectTo(const QUrl &url)
{
    // The scheme stays: an https URL is fetched over TLS, verified against
    // the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR apply).
    QString host = url.host(QUrl::FullyEncoded);
    // An IPv6 address needs its brackets back before a port can follow: "::1" with port 8080
    // becomes "[::1]:8080".
    if (host.contains(QLatin1Char(':')))
        host = QStringLiteral("[%1]").arg(host);
    QString endpoint = url.scheme().toLower() + QStringLiteral("://") + host;
    // -1 means the URL names no port; the client then takes the scheme's default.
    if (url.port() != -1)
        endpoint += QStringLiteral(":%1").arg(url.port());
    try {
        // Each hop gets a new client, since a redirect may lead to another host, port or scheme.
        // The constructor can throw, for instance for https in a build without TLS support.
        _client = std::make_shared<httplib::Client>(endpoint.toStdString());
    } catch (const std::exception &) {
        _client.reset();
        return false;
    }
    _client->set_connection_timeout(2, 0);
    _client->set_keep_alive(true);
    // Redirects are followed by fetch, which never leaves https.
    _client->set_follow_location(false);
    _client->enable_server_certificate_verification(true);
    return true;
}

bool Downloader::fetch(const QUrl &start, QFile &file, bool reportProgress, qint64 maxSize)
{
    QUrl url = start;
    // hops counts the redirects already followed. With a limit of 10, up to 11 requests are made;
    // a redirect in answer to the eleventh ends the download.
    for (int hops = 0;; ++hops) {
        if (_stop || !connectTo(url))
            return false;
        QString path = url.path(QUrl::FullyDecoded);
        if (path.isEmpty())
            path = QStringLiteral("/");
        // Declared inside the loop so that it is empty for each request: a non-empty value is how
        // fetchOnce() tells a redirect from a failure.
        QString location;
        if (fetchOnce(path.toStdString(), file, reportProgress, maxSize, &location))
            return true;
        if (location.isEmpty())
            return false;
        if (hops == MaxRedirects) {
            qWarning() << "download failed,too many redirects";
            return false;
        }
        const QUrl next = url.resolved(QUrl(location, QUrl::TolerantMode));
        const QString scheme = next.scheme().toLower();
        if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || next.host().isEmpty()) {
            qWarning().noquote() << "download redirect refused,not http:" << UpdateLog::safe(location);
            return false;
        }
        // Once on https, never back: the installer would come unprotected.
        if (url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")) {
            qWarning().noquote() << "download redirect refused,https to http:" << UpdateLog::safe(location);
            return false;
        }
        url = next;
    }
}

bool Downloader::fetchOnce(const std::string &path, QFile &file, bool reportProgress, qint64 maxSize, QString *redirect)
{
    quint64 expected = 0;
    quint64 received = 0;
    bool haveLength = false;
    int status = 0;
    // The bound, and the path it was hit on (without the query), logged.
    const auto refuse = [&path](quint64 bound) {
        qWarning().noquote() << "download refused,more than" << bound
                             << "bytes:" << UpdateLog::safe(QString::fromStdString(path));
    };
    // The first callback runs once the headers are in, the second for each piece of the body.
    // False from either cancels the request and leaves an error in result.
    auto result = _client->Get(
        path,
        [&](const httplib::Response &response) {
            status = response.status;
            // Returning false here skips the redirect's body, so the file is still empty when the
            // next hop writes to it.
            if (response.status > 300 && response.status < 400 && response.has_header("Location")) {
                *redirect = QString::fromStdString(response.get_header_value("Location"));
                return false;
            }
            if (response.status != 200)
                return false;
            if (!response.has_header("Content-Length"))
                return false;
            bool ok = false;
            // ok turns false for an empty, negative or non-numeric value, which would otherwise
            // read as 0.
            expected = QByteArray::fromStdString(response.get_header_value("Content-Length")).toULongLong(&ok);
            if (!ok)
                return false;
            if (expected > static_cast<quint64>(maxSize)) {
                refuse(static_cast<quint64>(maxSize));
                return false;
            }
            // Set after all the header checks, so it also records that this response was accepted.
            haveLength = true;
            return true;
        },
        [&](const char *data, size_t length) {
            // An answer both chunked and with a "Content-Length" is read
            // as chunked, whatever the length says: the length bounds the
            // body here too.
            received += length;
            // Tested before the write: with 100 bytes expected, pieces of 60 and 50 stop at the
            // second, and the file never grows past the announced length.
            if (received > expected) {
                refuse(expected);
                return false;
            }
            if (file.write(data, static_cast<qint64>(length)) != static_cast<qint64>(length)) {
                qWarning() << "file write failed";
                return false;
            }
            return true;
        },
        [&](uint64_t current, uint64_t total) {
            if (reportProgress)
                emit progress(static_cast<qlonglong>(current), static_cast<qlonglong>(total));
            return true;
        });
    // Empties Qt's write buffer, so that the size compared below is the size on disk.
    file.flush();
    if (!redirect->isEmpty())
        return false;
    // The size comparison catches a body that ended early; one that is too long was already
    // cancelled in the receiver.
    if (!result || !haveLength || static_cast<quint64>(file.size()) != expected) {
        // status stays 0 when no response arrived; then the transport error is all there is to
        // log.
        if (status != 0 && status != 200)
            qWarning() << "download failed," << static_cast<int>(result.error()) << "http status" << status;
        else
            qWarning() << "download failed," << static_cast<int>(result.error());
        return false;
    }
    return true;
}
