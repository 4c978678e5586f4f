#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// An HTTP (or HTTPS) file server on 127.0.0.1 with switches for the faults a
// download must survive. Files are served from memory by path.
class TestHttpServer final
{
public:
    struct Faults
    {
        qint64 dropAfter = -1; // close the connection after this many body bytes
        bool ignoreRange = false; // answer 200 with the whole file
        bool noContentLength = false; // chunked body without a length
        int status = 0; // answer every request with this error status
        int chunkSize = 64 * 1024;
        int chunkDelayMs = 0; // pause after every chunk
        qint64 stallAfter = -1; // after this many body bytes pause stallMs once
        int stallMs = 0;
        // The faults apply to this many file requests (-1: all), then the
        // files are served whole and clean.
        int faultyRequests = -1;
    };

    struct Seen
    {
        QString path; // decoded
        QString target; // as sent on the request line
        QString range;
        QString acceptEncoding;
        int paramCount = 0;
        QString method;
        QByteArray body; // of a POST, which is answered as the platform does
    };

    // Plain HTTP, or HTTPS with the given certificate chain and key.
    TestHttpServer(const QString &certPath = QString(), const QString &keyPath = QString());
    ~TestHttpServer();

    bool isListening() const { return _port > 0; }
    int port() const { return _port; }
    QString url(const QString &path) const;

    void setFile(const QString &path, const QByteArray &data);
    // Serves the file at filePath on disk (read as it is asked for, so a
    // sparse file of gigabytes costs no memory and no disk) with ranges and
    // its length, without faults.
    void setDiskFile(const QString &path, const QString &filePath);
    // Answers requests for `from` with 302 and a short page, to `location`.
    void setRedirect(const QString &from, const QString &location);
    void setFaults(const Faults &faults);
    QList<Seen> requests() const;
    void clearRequests();

private:
    void handle(const httplib::Request &request, httplib::Response &response);
    static void serveDiskFile(const QString &filePath, const httplib::Request &request, httplib::Response &response);

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    bool _tls = false;

    mutable std::mutex _mutex;
    QMap<QString, QByteArray> _files;
    QMap<QString, QString> _diskFiles;
    QMap<QString, QString> _redirects;
    Faults _faults;
    int _faulted = 0; // file requests answered with _faults
    QList<Seen> _requests;
};
