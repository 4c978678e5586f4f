#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class QThread;
class QFile;
class MusicSizeFile;

namespace httplib {
class ClientImpl;
class Result;
struct Response;
} // namespace httplib

// Fetches one resource into the music folder, resuming a partial file where
// it stopped. It lives on, and transfers on, the thread given to its
// constructor: the download controller's one transfer thread, shared by all
// its downloads, so no thread is made per file. The owner creates it,
// connects the signals, calls start() once and, after finished(), deletes
// it with deleteLater() (so it goes on its own thread, once the transfer has
// returned; TsanAnnotations::release(downloader) first states that hand-over
// for ThreadSanitizer), or with delete once that thread has ended. The
// signals are emitted on the transfer thread.
class Downloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Downloader)

public:
    // Where a URL is fetched from: its scheme decides between TLS and plain
    // HTTP and the default port.
    struct Target
    {
        bool valid = false;
        bool tls = false;
        QString host;
        int port = 0;
        QString path; // decoded; the query and fragment are not sent
    };
    static Target target(const QString &url);

    // How a download ended, readable once finished() has been emitted.
    enum class Outcome {
        Complete, // the file is whole: its size is the recorded (or confirmed) one
        Failed, // no answer, an error status, a cut transfer: try again later
        WriteFailed, // the disk refused the bytes (full, read-only): not the server's fault
    };

    // The largest resource file fetched. A task says nothing of its files'
    // sizes, so the bound is the largest file the formats played can hold:
    // a WAV file (32-bit sizes) stops at 4 GiB; compressed songs and
    // announcements are far smaller. A file announced larger is refused on
    // its headers, one that grows past the bound as it arrives is cut off;
    // neither is kept, and the download counts as failed.
    static constexpr qint64 kMaxResourceBytes = 4LL * 1024 * 1024 * 1024;

    // `transferThread` runs the transfer and must keep running while the
    // downloader exists; `sizes` is the bookkeeping of complete sizes
    // (music.ini) shared with the download controller; `maxBytes` bounds
    // the file. Construct it on the thread it is handed from; it moves itself
    // to `transferThread`.
    Downloader(QThread *transferThread, const QString &folder, const QString &url, int id,
        QSharedPointer<MusicSizeFile> sizes, qint64 maxBytes = kMaxResourceBytes);
    ~Downloader() override;

    // Queues the download once on the transfer thread, behind anything
    // posted there before; finished() follows.
    void start();
    // Safe from any thread: a transfer in progress is cancelled at its next
    // chunk, a later start() only reports finished().
    void stop();

    QString filePath() const;
    // Failed until finished() says otherwise; safe from any thread after it.
    Outcome outcome() const { return _outcome.load(); }

signals:
    void startDownload(qlonglong bytesTotal);
    void progress(qlonglong bytesReceived);
    void finished();

private:
    void download();
    // Returns false when the server asks for the file to be fetched again
    // from the start (it is shorter than the local copy).
    // Follows redirects (never from https to http); requires nothing held.
    bool transfer(QFile &file, const Target &target);
    // One request; a redirect ends it with *redirect set to its Location.
    // Requires _lock. The steps below run inside it, on the transfer
    // thread, with the state of that one request.
    bool transferOnce(QFile &file, const Target &target, QString *redirect);
    struct Transfer;
    // A new client for the target, in _client.
    void connectTo(const Target &target);
    // The answer's headers: whether its body is to be written.
    bool takeResponse(Transfer &transfer, const httplib::Response &response);
    // A 416 to a resume: true when it settled the file (whole, or to be
    // fetched again), false when it is an error answer like any other.
    bool takeRangeNotSatisfiable(Transfer &transfer, const httplib::Response &response);
    // The file's complete length as the answer states it; -1 when it does
    // not.
    static qint64 statedLength(const Transfer &transfer, const httplib::Response &response);
    // Emits startDownload and records the size when the answer tells it.
    void announceLength(Transfer &transfer, const httplib::Response &response);
    bool takeContent(Transfer &transfer, const char *data, size_t length);
    bool takeProgress(Transfer &transfer, uint64_t received);
    // Writes the body gathered so far; false once a write failed.
    bool flush(Transfer &transfer);
    void reportProgress(Transfer &transfer, qint64 received);
    // Logs the refusal of a file over _maxBytes.
    void refuseTooLarge(Transfer &transfer);
    // What the request came to, once it has ended: sets _outcome; the
    // return value is transferOnce's.
    bool endTransfer(Transfer &transfer, const httplib::Result &result);

    const QString _folder;
    const QString _url;
    const QString _fileName;
    const int _id;
    QSharedPointer<MusicSizeFile> _sizes;
    const qint64 _maxBytes;
    QSharedPointer<httplib::ClientImpl> _client;
    std::atomic_bool _stop { false };
    std::atomic<Outcome> _outcome { Outcome::Failed };
    // Held for the whole transfer; stop() only tries it.
    std::mutex _lock;
};
