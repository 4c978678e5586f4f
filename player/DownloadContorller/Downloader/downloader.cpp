#include "downloader.h"

#include "DownloadContorller/musicsizefile.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "Util/util.h"
#include "bulkreadclient.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <httplib.h>

#include <vector>

namespace {
constexpr qint64 kProgressIntervalMs = 100;
constexpr size_t kWriteBlock = 256 * 1024;
// Redirects followed for one download; the library's own limit is 20.
constexpr int kMaxRedirects = 10;
} // namespace

Downloader::Downloader(QThread *transferThread, const QString &folder, const QString &url, int id,
    QSharedPointer<MusicSizeFile> sizes, qint64 maxBytes)
    : _folder(folder)
    , _url(url)
    , _fileName(QString::number(id))
    , _id(id)
    , _sizes(std::move(sizes))
    , _maxBytes(maxBytes)
{
    moveToThread(transferThread);
}

// Runs on the transfer thread (deleteLater) or after it has ended, so no
// transfer is in progress. The lock orders the release of the client after
// a stop() from another thread; an owner that calls deleteLater() from
// another thread states that edge with TsanAnnotations::release(downloader).
Downloader::~Downloader()
{
    TsanAnnotations::acquire(this);
    std::lock_guard<std::mutex> locker(_lock);
    _client.reset();
}

QString Downloader::filePath() const
{
    return _folder + QLatin1Char('/') + _fileName;
}

Downloader::Target Downloader::target(const QString &url)
{
    Target target;
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid())
        return target;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https"))
        target.tls = true;
    else if (scheme != QLatin1String("http"))
        return target;
    target.host = parsed.host(QUrl::FullyDecoded);
    if (target.host.isEmpty())
        return target;
    target.port = parsed.port(target.tls ? 443 : 80);
    target.path = parsed.path(QUrl::FullyDecoded);
    if (target.path.isEmpty())
        target.path = QStringLiteral("/");
    target.valid = true;
    return target;
}

void Downloader::start()
{
    // Dropped when the downloader is deleted before the transfer thread
    // gets to it.
    postTo(this, [this] { download(); });
}

void Downloader::stop()
{
    _stop = true;
    // The client belongs to the transfer while the lock is held; a running
    // transfer notices the flag instead.
    if (_lock.try_lock()) {
        _client.reset();
        _lock.unlock();
    }
}

void Downloader::download()
{
    if (_stop) {
        emit finished();
        return;
    }
    if (!QDir(_folder).exists() && !QDir().mkdir(_folder)) {
        qWarning().noquote() << "create dir:" << Util::logSafe(_folder) << "err";
        emit finished();
        return;
    }
    const Target where = target(_url);
    if (!where.valid) {
        qWarning().noquote() << "url:" << Util::logSafe(_url) << " is invalid";
        emit finished();
        return;
    }
    QFile file(filePath());
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        qWarning().noquote() << "open file:" << Util::logSafe(file.fileName()) << " failed,err:" << file.errorString();
        emit finished();
        return;
    }
    const qint64 size = file.size();
    const qint64 expected = _sizes->getMusicSize(_id);
    if (size == expected && size != 0) {
        qDebug() << "filesize = getMusicSize";
        _outcome = Outcome::Complete;
    } else if (!transfer(file, where)) {
        // The server's file is shorter than ours: ours is not a part of it.
        qInfo() << "local file longer than the server's, rewriting id:" << _id;
        if (file.resize(0))
            transfer(file, where);
        else
            _outcome = Outcome::WriteFailed;
    }
    file.close();
    emit finished();
}

namespace {
// The length from "Content-Length"; -1 when it is not given.
qint64 contentLength(const httplib::Response &response)
{
    if (!response.has_header("Content-Length"))
        return -1;
    bool ok = false;
    const qint64 length
        = QByteArray::fromStdString(response.get_header_value("Content-Length")).trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// The complete length from "Content-Range: bytes a-b/N" or "bytes */N"; -1
// when it is not given.
qint64 completeLength(const httplib::Response &response)
{
    if (!response.has_header("Content-Range"))
        return -1;
    const QByteArray range = QByteArray::fromStdString(response.get_header_value("Content-Range")).trimmed();
    const int slash = range.lastIndexOf('/');
    if (!range.startsWith("bytes ") || slash < 0)
        return -1;
    bool ok = false;
    const qint64 length = range.mid(slash + 1).toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}
} // namespace

bool Downloader::transfer(QFile &file, const Target &target)
{
    std::lock_guard<std::mutex> locker(_lock);
    // Redirects are followed here rather than by the library, which would
    // follow one from https to http.
    QUrl current(_url, QUrl::TolerantMode);
    Target where = target;
    for (int hops = 0;; ++hops) {
        QString location;
        const bool done = transferOnce(file, where, &location);
        if (location.isEmpty())
            return done;
        if (hops == kMaxRedirects) {
            qWarning() << "download failed,too many redirects,id:" << _id;
            return true;
        }
        const QUrl next = current.resolved(QUrl(location, QUrl::TolerantMode));
        const Target nextTarget = Downloader::target(next.toString());
        if (!nextTarget.valid) {
            qWarning().noquote() << "download redirect refused,not http:" << Util::logSafe(location) << "id:" << _id;
            return true;
        }
        if (where.tls && !nextTarget.tls) {
            qWarning().noquote() << "download redirect refused,https to http:" << Util::logSafe(location)
                                 << "id:" << _id;
            return true;
        }
        current = next;
        where = nextTarget;
    }
}

// The state of one request, from its answer's headers to its end.
struct Downloader::Transfer
{
    Transfer(QFile &file, QString *redirect)
        : file(file)
        , offset(file.size())
        , redirect(redirect)
    {
        pending.reserve(kWriteBlock);
    }

    QFile &file;
    // Where the body goes: the end of the file for the missing part, or its
    // start when the server sends the whole file anyway.
    qint64 offset;
    QString *redirect;
    qint64 received = 0; // bytes of the body so far
    bool accepted = false; // a 200 or 206 answer, whose body is written
    bool refused = false; // any other answer, already logged
    bool knownLength = false;
    bool confirmed = false; // 416: the file on disk is the whole file
    bool restart = false; // 416: the server's file is shorter than ours
    bool tooLarge = false; // over _maxBytes, already logged
    bool writeFailed = false;
    // The library hands the body over in 4 KiB pieces; they reach the disk
    // in larger writes.
    std::vector<char> pending;
    // Progress goes to another thread as a queued signal; one per network
    // read would cost more than the transfer itself.
    QElapsedTimer sinceProgress;
    qint64 lastProgress = -1;
};

bool Downloader::transferOnce(QFile &file, const Target &target, QString *redirect)
{
    if (_stop)
        return true;
    connectTo(target);
    Transfer transfer(file, redirect);
    // Ranges are counted in bytes of the file itself, so no content coding.
    const httplib::Headers headers { httplib::make_range_header({ { transfer.offset, -1 } }),
        { "Accept-Encoding", "identity" } };
    const auto result = _client->Get(
        target.path.toStdString(), headers,
        [this, &transfer](const httplib::Response &response) { return takeResponse(transfer, response); },
        [this, &transfer](const char *data, size_t length) { return takeContent(transfer, data, length); },
        [this, &transfer](uint64_t received, uint64_t) { return takeProgress(transfer, received); });
    return endTransfer(transfer, result);
}

void Downloader::connectTo(const Target &target)
{
    const std::string host = target.host.toStdString();
    if (target.tls) {
        // Verified against the system's trusted roots (OpenSSL's default
        // paths), with the host name checked against the certificate.
        auto client = QSharedPointer<httplib::SSLClient>::create(host, target.port);
        client->enable_server_certificate_verification(true);
        _client = client;
    } else {
        // TLS keeps the library's stream: OpenSSL reads a whole record (up
        // to 16 KiB) at once and serves the small reads from it, so only
        // plain HTTP pays a system call per 4 KiB.
        _client = QSharedPointer<BulkReadClient>::create(host, target.port);
    }
    _client->set_connection_timeout(2, 0);
    _client->set_read_timeout(2, 0);
    _client->set_keep_alive(true);
    _client->set_follow_location(false);
}

bool Downloader::takeResponse(Transfer &transfer, const httplib::Response &response)
{
    if (_stop)
        return false;
    if (response.status > 300 && response.status < 400 && response.has_header("Location")) {
        *transfer.redirect = QString::fromStdString(response.get_header_value("Location"));
        return false;
    }
    if (response.status == 416 && transfer.offset > 0 && takeRangeNotSatisfiable(transfer, response))
        return false;
    if (response.status != 200 && response.status != 206) {
        // An error page is not part of the song.
        qWarning() << "download failed,status:" << response.status << "id:" << _id;
        transfer.refused = true;
        return false;
    }
    if (statedLength(transfer, response) > _maxBytes) {
        refuseTooLarge(transfer);
        return false;
    }
    if (response.status == 200 && transfer.offset > 0) {
        // The server ignored the range and sends the whole file:
        // appending it would corrupt the partial one.
        qInfo() << "range ignored by server, rewriting id:" << _id;
        if (!transfer.file.resize(0)) {
            qWarning() << "file write failed";
            return false;
        }
        transfer.offset = 0;
    }
    transfer.accepted = true;
    announceLength(transfer, response);
    return true;
}

bool Downloader::takeRangeNotSatisfiable(Transfer &transfer, const httplib::Response &response)
{
    // Nothing from our size on: the server's length tells whether ours is
    // the whole file (a lost size record is found again this way) or longer
    // than it.
    const qint64 length = completeLength(response);
    if (length == transfer.offset) {
        _sizes->setMusicSize(_id, length);
        transfer.confirmed = true;
        return true;
    }
    if (length >= 0 && length < transfer.offset) {
        transfer.restart = true;
        return true;
    }
    return false;
}

qint64 Downloader::statedLength(const Transfer &transfer, const httplib::Response &response)
{
    const qint64 complete = response.status == 206 ? completeLength(response) : -1;
    if (complete >= 0)
        return complete;
    const qint64 length = contentLength(response);
    if (length < 0)
        return -1;
    return response.status == 200 ? length : length + transfer.offset;
}

void Downloader::announceLength(Transfer &transfer, const httplib::Response &response)
{
    const qint64 complete = response.status == 206 ? completeLength(response) : -1;
    if (complete >= 0) {
        // A resumed file whose record was lost gets it back here; a record
        // there is left alone (a 416 corrects it once the file has all the
        // server has).
        transfer.knownLength = true;
        emit startDownload(complete);
        if (_sizes->getMusicSize(_id) == 0)
            _sizes->setMusicSize(_id, complete);
        return;
    }
    const qint64 length = contentLength(response);
    if (length < 0)
        return;
    transfer.knownLength = true;
    emit startDownload(length + transfer.offset);
    // Only the whole file tells its size; a resumed download leaves the
    // record it resumes against.
    if (transfer.offset == 0)
        _sizes->setMusicSize(_id, length);
}

bool Downloader::takeContent(Transfer &transfer, const char *data, size_t length)
{
    if (_stop)
        return false;
    transfer.received += static_cast<qint64>(length);
    if (transfer.offset + transfer.received > _maxBytes) {
        // Longer than its headers said, or they said nothing.
        refuseTooLarge(transfer);
        return false;
    }
    transfer.pending.insert(transfer.pending.end(), data, data + length);
    return transfer.pending.size() < kWriteBlock || flush(transfer);
}

bool Downloader::takeProgress(Transfer &transfer, uint64_t received)
{
    if (!transfer.sinceProgress.isValid() || transfer.sinceProgress.elapsed() >= kProgressIntervalMs)
        reportProgress(transfer, transfer.offset + static_cast<qint64>(received));
    return !_stop;
}

bool Downloader::flush(Transfer &transfer)
{
    if (!transfer.pending.empty() && !transfer.writeFailed) {
        const qint64 size = static_cast<qint64>(transfer.pending.size());
        if (transfer.file.write(transfer.pending.data(), size) != size) {
            qWarning() << "file write failed";
            transfer.writeFailed = true;
        }
    }
    transfer.pending.clear();
    return !transfer.writeFailed;
}

void Downloader::reportProgress(Transfer &transfer, qint64 received)
{
    if (received != transfer.lastProgress) {
        transfer.lastProgress = received;
        transfer.sinceProgress.start();
        emit progress(received);
    }
}

void Downloader::refuseTooLarge(Transfer &transfer)
{
    qWarning() << "download refused,more than" << _maxBytes << "bytes,id:" << _id;
    transfer.tooLarge = true;
    transfer.refused = true;
}

bool Downloader::endTransfer(Transfer &transfer, const httplib::Result &result)
{
    if (transfer.tooLarge) {
        // No part of a file over the bound is any use: the disk gets its
        // space back, and the next attempt starts from nothing.
        transfer.pending.clear();
        if (!transfer.file.resize(0))
            qWarning() << "file write failed";
        return true;
    }
    // What arrived before an interruption stays: the next attempt resumes.
    flush(transfer);
    if (!transfer.redirect->isEmpty())
        return true;
    if (transfer.confirmed) {
        reportProgress(transfer, transfer.file.size());
        _outcome = Outcome::Complete;
        return true;
    }
    if (transfer.restart)
        return false;
    if (transfer.accepted)
        reportProgress(transfer, transfer.file.size());
    if (result.error() != httplib::Error::Success) {
        if (!transfer.refused)
            qWarning().noquote() << "download failed," << QString::fromStdString(httplib::to_string(result.error()));
        if (transfer.writeFailed)
            _outcome = Outcome::WriteFailed;
        return true;
    }
    if (transfer.writeFailed) {
        _outcome = Outcome::WriteFailed;
        return true;
    }
    // Without a Content-Length the size is known only now; recording it
    // keeps the next scan from taking the complete file for a stray one.
    if (transfer.accepted && transfer.offset == 0 && !transfer.knownLength)
        _sizes->setMusicSize(_id, transfer.file.size());
    const qint64 size = transfer.file.size();
    if (transfer.accepted && size > 0 && size == _sizes->getMusicSize(_id))
        _outcome = Outcome::Complete;
    return true;
}
