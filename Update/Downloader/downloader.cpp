#include "downloader.h"

#include "Log/updatelog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <httplib.h>

namespace {

constexpr qint64 MaxSignatureDownload = 4096;
// Redirects followed for one file; the library's own limit is 20.
constexpr int MaxRedirects = 10;

} // namespace

Downloader::Downloader(const QString &saveDir, const QString &url)
    : _saveDir(saveDir)
    , _url(url)
    , _thread(new QThread)
{
    connect(_thread.data(), &QThread::finished, this, &Downloader::stop);
    _thread->start(QThread::InheritPriority);
    moveToThread(_thread.data());
}

Downloader::~Downloader()
{
    _thread->quit();
    _thread->wait();
    _client.reset();
    _thread.reset();
}

void Downloader::start()
{
    QTimer::singleShot(1, this, &Downloader::run);
}

void Downloader::stop()
{
    _stop = true;
    QMutexLocker locker(&_mutex);
    _client.reset();
}

QString Downloader::fileNameOf(const QUrl &url)
{
    // The segment is cut from the encoded path so that an encoded "/" stays
    // inside the name, where isPlainFileName() can see it.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    const QString segment = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

bool Downloader::isPlainFileName(const QString &name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void Downloader::run()
{
    QDir dir(_saveDir);
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        qWarning().noquote() << QStringLiteral("create dir:") + _saveDir + QStringLiteral("err");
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

    const QString fileName = fileNameOf(url);
    if (!isPlainFileName(fileName)) {
        qWarning().noquote() << QStringLiteral("file name:") + UpdateLog::safe(fileName)
                + QStringLiteral(" is not allowed");
        emit finished();
        return;
    }
    const QString filePath = _saveDir + QLatin1Char('/') + fileName;
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << QStringLiteral("open file:") + filePath + QStringLiteral(" failed,err:")
                + file.errorString();
        emit finished();
        return;
    }

    QMutexLocker locker(&_mutex);
    if (_stop) {
        file.close();
        emit finished();
        return;
    }

    bool ok = fetch(url, file, true, 0);
    // Closed before the window hears of it: a file still open for writing
    // cannot be executed. A partial file stays in place.
    file.close();
    if (!ok) {
        emit finished();
        return;
    }

    QFile signature(filePath + QStringLiteral(".sig"));
    if (_stop || !signature.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (!_stop)
            qWarning().noquote() << QStringLiteral("open file:") + signature.fileName() + QStringLiteral(" failed,err:")
                    + signature.errorString();
        emit finished();
        return;
    }
    QUrl signatureUrl = url;
    signatureUrl.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral(".sig"), QUrl::DecodedMode);
    ok = fetch(signatureUrl, signature, false, MaxSignatureDownload);
    signature.close();
    if (!ok) {
        emit finished();
        return;
    }
    emit finished(fileName);
}

bool Downloader::connectTo(const QUrl &url)
{
    // The scheme stays: an https URL is fetched over TLS, verified against
    // the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR apply).
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(QLatin1Char(':')))
        host = QStringLiteral("[%1]").arg(host);
    QString endpoint = url.scheme().toLower() + QStringLiteral("://") + host;
    if (url.port() != -1)
        endpoint += QStringLiteral(":%1").arg(url.port());
    try {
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
    for (int hops = 0;; ++hops) {
        if (_stop || !connectTo(url))
            return false;
        QString path = url.path(QUrl::FullyDecoded);
        if (path.isEmpty())
            path = QStringLiteral("/");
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
    bool haveLength = false;
    int status = 0;
    auto result = _client->Get(
        path,
        [&](const httplib::Response &response) {
            status = response.status;
            if (response.status > 300 && response.status < 400 && response.has_header("Location")) {
                *redirect = QString::fromStdString(response.get_header_value("Location"));
                return false;
            }
            if (response.status != 200)
                return false;
            if (!response.has_header("Content-Length"))
                return false;
            bool ok = false;
            expected = QByteArray::fromStdString(response.get_header_value("Content-Length")).toULongLong(&ok);
            if (!ok || (maxSize > 0 && expected > static_cast<quint64>(maxSize)))
                return false;
            haveLength = true;
            return true;
        },
        [&](const char *data, size_t length) {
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
    file.flush();
    if (!redirect->isEmpty())
        return false;
    if (!result || !haveLength || static_cast<quint64>(file.size()) != expected) {
        if (status != 0 && status != 200)
            qWarning() << "download failed," << static_cast<int>(result.error()) << "http status" << status;
        else
            qWarning() << "download failed," << static_cast<int>(result.error());
        return false;
    }
    return true;
}
