// Downloads one large file from a local server, once with the player's
// Downloader and once with curl, alternating, and prints throughput and
// memory figures. Usage: bench_download [megabytes=200] [rounds=5]
//
// The server runs in a child process (this program with --serve), so the
// figures of this process are those of the downloader alone.

#include "DownloadContorller/Downloader/downloader.h"
#include "DownloadContorller/musicsizefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 statusKb(const char *field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int serve(const char *path)
{
    const int fd = ::open(path, O_RDONLY);
    struct stat st
    {
    };
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    const size_t size = static_cast<size_t>(st.st_size);
    const char *data = static_cast<const char *>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    if (data == MAP_FAILED)
        return 1;
    httplib::Server server;
    server.Get("/big.bin", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(
            size, "application/octet-stream", [&](size_t offset, size_t length, httplib::DataSink &sink) {
                return sink.write(data + offset, std::min<size_t>(length, 256 * 1024));
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}

struct Figures
{
    double seconds = 0;
    qint64 peakDeltaKb = 0;
};

Figures runDownloader(const QString &url, const QString &folder, qint64 size)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    auto sizes = QSharedPointer<MusicSizeFile>::create(folder + "/music.ini");
    const qint64 baseline = statusKb("VmRSS:");
    qint64 peak = baseline;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, statusKb("VmRSS:")); });
    sampler.start(10);

    QElapsedTimer clock;
    {
        // The download controller's transfer thread, here for one transfer.
        QThread transferThread;
        transferThread.start();
        auto *downloader = new Downloader(&transferThread, folder, url, 1, sizes);
        QEventLoop loop;
        QObject::connect(downloader, &Downloader::finished, &loop, &QEventLoop::quit);
        clock.start();
        downloader->start();
        loop.exec();
        downloader->deleteLater();
        transferThread.quit();
        transferThread.wait();
    }
    Figures figures;
    figures.seconds = clock.nsecsElapsed() / 1e9;
    peak = std::max(peak, statusKb("VmRSS:"));
    figures.peakDeltaKb = peak - baseline;
    if (QFileInfo(folder + "/1").size() != size)
        std::fprintf(stderr, "downloader: incomplete file\n");
    QDir(folder).removeRecursively();
    return figures;
}

Figures runCurl(const QString &url, const QString &folder, qint64 size, long *maxRssKb)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QElapsedTimer clock;
    clock.start();
    const int code = QProcess::execute("curl", { "-s", "-o", folder + "/1", url });
    Figures figures;
    figures.seconds = clock.nsecsElapsed() / 1e9;
    struct rusage usage
    {
    };
    getrusage(RUSAGE_CHILDREN, &usage);
    *maxRssKb = usage.ru_maxrss;
    if (code != 0 || QFileInfo(folder + "/1").size() != size)
        std::fprintf(stderr, "curl: failed or incomplete file\n");
    QDir(folder).removeRecursively();
    return figures;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serve(argv[2]);

    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    const qint64 size = qint64(megabytes) * 1024 * 1024;

    QTemporaryDir dir;
    const QString source = dir.filePath("big.bin");
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(42);
        for (int i = 0; i < megabytes; ++i) {
            generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block);
        }
    }

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), { "--serve", source });
    if (!server.waitForReadyRead(10000))
        return 1;
    const int port = server.readLine().trimmed().toInt();
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);

    QVector<double> ours, theirs, paired;
    qint64 peakDelta = 0;
    long curlRss = 0;
    for (int round = 0; round < rounds; ++round) {
        // Alternating who goes first evens out page-cache write-back.
        Figures d, c;
        if (round % 2 == 0) {
            d = runDownloader(url, dir.filePath("downloader"), size);
            c = runCurl(url, dir.filePath("curl"), size, &curlRss);
        } else {
            c = runCurl(url, dir.filePath("curl"), size, &curlRss);
            d = runDownloader(url, dir.filePath("downloader"), size);
        }
        ours << megabytes / d.seconds;
        theirs << megabytes / c.seconds;
        paired << c.seconds / d.seconds;
        peakDelta = std::max(peakDelta, d.peakDeltaKb);
        std::printf("round %d: downloader %.1f MB/s, curl %.1f MB/s, downloader RSS growth %lld KiB\n", round + 1,
            megabytes / d.seconds, megabytes / c.seconds, static_cast<long long>(d.peakDeltaKb));
    }
    server.kill();
    server.waitForFinished();

    const double ratio = median(ours) / median(theirs);
    std::printf("file: %d MiB over http://127.0.0.1, %d rounds\n", megabytes, rounds);
    std::printf("downloader median: %.1f MiB/s\n", median(ours));
    std::printf("curl median:       %.1f MiB/s\n", median(theirs));
    std::printf("ratio:             %.0f %% of curl (medians); per-round ratio median %.0f %%\n", ratio * 100,
        median(paired) * 100);
    std::printf("downloader peak RSS growth during a download: %lld KiB (process peak %lld KiB)\n",
        static_cast<long long>(peakDelta), static_cast<long long>(statusKb("VmHWM:")));
    std::printf("curl peak RSS: %ld KiB\n", curlRss);
    return 0;
}
