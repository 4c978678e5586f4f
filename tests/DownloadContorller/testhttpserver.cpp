/*
 * Runs an httplib server on a thread of its own and answers GETs from maps of in-memory files,
 * disk files and redirects, with optional faults such as dropped, stalled or length-less bodies.
 * The constructor returns once the server runs, so a test can use url() at once. Tests change the
 * maps and faults from their thread while httplib's threads run handle(), so both sides take the
 * one mutex. handle() records the request, copies what it needs under the lock and answers from
 * the copies: disk file first, then redirect, error page, 416 and at last the body.
 */
#include "testhttpserver.h"

#include <QFile>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <chrono>

TestHttpServer::TestHttpServer(const QString &certPath, const QString &keyPath)
{
    if (certPath.isEmpty()) {
        _server = std::make_unique<httplib::Server>();
    } else {
        _tls = true;
        _server = std::make_unique<httplib::SSLServer>(
            certPath.toLocal8Bit().constData(), keyPath.toLocal8Bit().constData());
    }
    // An SSLServer whose certificate or key cannot be used is not valid. The port then stays 0,
    // isListening() is false and no thread is started.
    if (!_server->is_valid())
        return;
    // A connection left idle gives its worker back after one second.
    _server->set_keep_alive_timeout(1);
    _server->Get(
        ".*", [this](const httplib::Request &request, httplib::Response &response) { handle(request, response); });
    // A platform interface (the play report) is answered with success.
    _server->Post(".*", [this](const httplib::Request &request, httplib::Response &response) {
        Seen seen;
        seen.method = QStringLiteral("POST");
        seen.path = QString::fromStdString(request.path);
        seen.target = QString::fromStdString(request.target);
        seen.body = QByteArray::fromStdString(request.body);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _requests.append(seen);
        }
        response.set_content(R"({"isError":false,"code":"0","result":"SUCCESS","data":{}})", "application/json");
    });
    // The system picks a free port, so several servers can run side by side. Binding before the
    // thread starts makes the port known by the time the constructor returns.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0)
        return;
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // stop() has no effect on a server that is not running yet. Without this wait, a destructor
    // following at once could miss it and hang in join().
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    // Not joinable when the constructor gave up before starting the thread; there is nothing to
    // stop then.
    if (_thread.joinable()) {
        _server->stop();
        _thread.join();
    }
}

QString TestHttpServer::url(const QString &path) const
{
    // The path must begin with a slash, as in "/r/5". It is put in last, so a percent sign in it
    // is not taken for a place marker.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(_tls ? "https" : "http").arg(_port).arg(path);
}

void TestHttpServer::setFile(const QString &path, const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _files.insert(path, data);
}

void TestHttpServer::setDiskFile(const QString &path, const QString &filePath)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _diskFiles.insert(path, filePath);
}

void TestHttpServer::serveDiskFile(
    const QString &filePath, const httplib::Request &request, httplib::Response &response)
{
    // Shared with the content provider, which runs after this function has returned and still
    // needs the open file.
    auto file = std::make_shared<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 404;
        return;
    }
    const qint64 size = file->size();
    if (request.ranges.size() == 1 && request.ranges.front().first >= size) {
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 416;
        response.set_header("Content-Range", QStringLiteral("bytes */%1").arg(size).toStdString());
        return;
    }
    // The library cuts the range out of [0, size) and asks for its pieces.
    auto buffer = std::make_shared<std::vector<char>>(1024 * 1024);
    response.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
        [file, buffer](size_t offset, size_t length, httplib::DataSink &sink) {
            // At most 1 MB per call, whatever is left of the range; the library calls again with
            // the advanced offset, which also makes up for a short read.
            const qint64 chunk = static_cast<qint64>(std::min(length, buffer->size()));
            if (!file->seek(static_cast<qint64>(offset)))
                return false;
            const qint64 read = file->read(buffer->data(), chunk);
            return read > 0 && sink.write(buffer->data(), static_cast<size_t>(read));
        });
}

void TestHttpServer::setRedirect(const QString &from, const QString &location)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _redirects.insert(from, location);
}

void TestHttpServer::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _faults = faults;
    // Starts the count anew, so faultyRequests applies in full to the requests after this call.
    _faulted = 0;
}

QList<TestHttpServer::Seen> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}

void TestHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.clear();
}

void TestHttpServer::handle(const httplib::Request &request, httplib::Response &response)
{
    Faults faults;
    QByteArray data;
    bool found = false;
    QString location;
    QString diskFile;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Seen seen;
        seen.method = QStringLiteral("GET");
        seen.path = QString::fromStdString(request.path);
        seen.target = QString::fromStdString(request.target);
        seen.range = QString::fromStdString(request.get_header_value("Range"));
        seen.acceptEncoding = QString::fromStdString(request.get_header_value("Accept-Encoding"));
        seen.paramCount = static_cast<int>(request.params.size());
        _requests.append(seen);
        // With faultyRequests 2 the first two GETs get the faults and later ones the default,
        // faultless set; a negative value never runs out. A GET answered below from disk or by a
        // redirect uses up one as well.
        if (_faults.faultyRequests < 0 || _faulted < _faults.faultyRequests) {
            faults = _faults;
            ++_faulted;
        }
        found = _files.contains(seen.path);
        data = _files.value(seen.path);
        location = _redirects.value(seen.path);
        diskFile = _diskFiles.value(seen.path);
    }
    if (!diskFile.isEmpty()) {
        serveDiskFile(diskFile, request, response);
        return;
    }
    if (!location.isEmpty()) {
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 302;
        response.set_header("Location", location.toStdString());
        response.set_content("<html><body>moved</body></html>", "text/html");
        return;
    }
    // An unknown path gives 404 even while another error status is set.
    if (faults.status != 0 || !found) {
        // An error page is sent whole, whatever range was asked for.
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = found ? faults.status : 404;
        response.set_content("<html><body>error page</body></html>", "text/html");
        return;
    }
    if (!faults.ignoreRange && !faults.noContentLength && request.ranges.size() == 1
        && request.ranges.front().first >= data.size()) {
        // Nothing from there on, as a real server says it: 416 with the
        // file's length.
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 416;
        response.set_header("Content-Range", QStringLiteral("bytes */%1").arg(data.size()).toStdString());
        return;
    }
    if (faults.ignoreRange || faults.noContentLength) {
        // The server applies ranges on its own; an empty list makes it send
        // the whole body as a server without range support would.
        const_cast<httplib::Request &>(request).ranges.clear();
        response.status = 200;
    }

    // Serves data[offset, offset + length) in chunks, with the faults.
    auto sent = std::make_shared<qint64>(0);
    auto provide = [data, faults, sent](size_t offset, size_t length, httplib::DataSink &sink) {
        qint64 chunk = std::min<qint64>(faults.chunkSize, static_cast<qint64>(length));
        chunk = std::min<qint64>(chunk, data.size() - static_cast<qint64>(offset));
        // With dropAfter 100000 and chunks of 65536, the first chunk goes out whole; the second
        // would reach 131072, so just the missing 34464 bytes are sent before the cut.
        if (faults.dropAfter >= 0 && *sent + chunk >= faults.dropAfter) {
            const qint64 rest = faults.dropAfter - *sent;
            if (rest > 0)
                sink.write(data.constData() + offset, static_cast<size_t>(rest));
            return false; // closes the connection
        }
        if (!sink.write(data.constData() + offset, static_cast<size_t>(chunk)))
            return false;
        // True for the one chunk that reaches the limit, so the pause comes once: with stallAfter
        // 65536 and chunks of 65536 it follows the first chunk.
        if (faults.stallAfter >= 0 && *sent < faults.stallAfter && *sent + chunk >= faults.stallAfter)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.stallMs));
        *sent += chunk;
        if (faults.chunkDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.chunkDelayMs));
        return true;
    };

    if (faults.noContentLength) {
        response.set_chunked_content_provider(
            "application/octet-stream", [data, provide](size_t offset, httplib::DataSink &sink) {
                // A chunked body has no announced length, so the provider itself must say where it
                // ends; done() sends the closing chunk.
                if (static_cast<qint64>(offset) >= data.size()) {
                    sink.done();
                    return true;
                }
                return provide(offset, static_cast<size_t>(data.size()) - offset, sink);
            });
    } else {
        response.set_content_provider(static_cast<size_t>(data.size()), "application/octet-stream", provide);
    }
}
