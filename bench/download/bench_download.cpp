// Downloads one large file from a local server with the player's Downloader
// and with curl, and prints how the two compare: throughput and CPU seconds
// per 100 MiB (user + system) of each, per round and as medians of the
// per-round ratios, with the machine's load beside them.
//
// Usage: bench_download [megabytes=200] [rounds=5]
//        bench_download --serve FILE        serve FILE as /big.bin, print the port
//        bench_download --fetch URL FOLDER  one Downloader run (for a profiler)
//
// Why it is built this way: the machine is shared, so a single figure from a
// busy moment says nothing. A warm-up round (not counted) fills the page
// cache and loads both programs; then each round runs both, the order
// alternating, and the ratio is taken within the round, when both saw about
// the same machine. CPU seconds per 100 MiB hardly change with the load
// (waiting is not counted), so they show whether the downloader does more
// work than curl even when the wall clock is noisy. "others" is what the
// rest of the machine used during the round, in cores.
//
// The server runs in a child process (this program with --serve), and curl
// is a child of its own (its figures come from wait4), so the CPU figures of
// this process are those of the downloader alone.

#include "DownloadContorller/Downloader/downloader.h"
#include "DownloadContorller/musicsizefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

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

// Resets VmHWM to the current RSS, so that it reads the peak of what follows.
bool resetPeakRss()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage &usage)
{
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double selfCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Busy jiffies of the whole machine (all CPUs), from /proc/stat.
qint64 machineBusyTicks()
{
    QFile stat("/proc/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    // cpu user nice system idle iowait irq softirq steal ...
    qint64 busy = 0;
    for (int i = 1; i < fields.size(); ++i) {
        if (i != 4 && i != 5 && i <= 8)
            busy += fields.at(i).toLongLong();
    }
    return busy;
}

// CPU seconds a process has used so far (utime + stime of /proc/PID/stat).
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces; the fields after it are fixed.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double loadAverage()
{
    QFile load("/proc/loadavg");
    if (!load.open(QIODevice::ReadOnly))
        return -1;
    return load.readAll().split(' ').first().toDouble();
}

// True when `path` holds exactly the bytes of `reference`.
bool sameContent(const QString &path, const QByteArray &reference)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != reference.size())
        return false;
    const uchar *data = file.map(0, file.size());
    return data && std::memcmp(data, reference.constData(), static_cast<size_t>(reference.size())) == 0;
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
    double cpu = 0; // user + system
    qint64 peakKb = 0; // RSS growth during the download
    bool ok = false;
};

// One download into `folder`/1, the way the download controller runs one:
// a Downloader on a transfer thread, reporting to an event loop.
Figures runDownloader(const QString &url, const QString &folder, const QByteArray &reference)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    auto sizes = QSharedPointer<MusicSizeFile>::create(folder + "/music.ini");
    const qint64 baseline = statusKb("VmRSS:");
    const bool peakReset = resetPeakRss();

    Figures figures;
    QElapsedTimer clock;
    const double cpuBefore = selfCpuSeconds();
    clock.start();
    {
        QThread transferThread;
        transferThread.start();
        auto *downloader = new Downloader(&transferThread, folder, url, 1, sizes);
        QEventLoop loop;
        QObject::connect(downloader, &Downloader::finished, &loop, &QEventLoop::quit);
        downloader->start();
        loop.exec();
        downloader->deleteLater();
        transferThread.quit();
        transferThread.wait();
    }
    figures.seconds = clock.nsecsElapsed() / 1e9;
    figures.cpu = selfCpuSeconds() - cpuBefore;
    figures.peakKb = peakReset ? statusKb("VmHWM:") - baseline : -1;
    figures.ok = sameContent(folder + "/1", reference);
    QDir(folder).removeRecursively();
    return figures;
}

Figures runCurl(const QString &url, const QString &folder, const QByteArray &reference)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const QByteArray out = QFile::encodeName(folder + "/1");
    const QByteArray address = url.toUtf8();
    const bool empty = reference.isEmpty();
    char *argv[] = { const_cast<char *>("curl"), const_cast<char *>("-s"), const_cast<char *>("-o"),
        const_cast<char *>(out.constData()), const_cast<char *>(address.constData()), nullptr };

    Figures figures;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "curl: cannot start\n");
        return figures;
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    figures.seconds = clock.nsecsElapsed() / 1e9;
    // Not ru_maxrss: a spawned child starts out in this process's memory,
    // and the peak it reports is this process's.
    figures.cpu = cpuSeconds(usage);
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (empty || sameContent(folder + "/1", reference));
    QDir(folder).removeRecursively();
    return figures;
}

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

int fetchOnce(const QString &url, const QString &folder)
{
    QDir().mkpath(folder);
    auto sizes = QSharedPointer<MusicSizeFile>::create(folder + "/music.ini");
    QThread transferThread;
    transferThread.setObjectName("transfer");
    transferThread.start();
    auto *downloader = new Downloader(&transferThread, folder, url, 1, sizes);
    QEventLoop loop;
    QObject::connect(downloader, &Downloader::finished, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    downloader->start();
    loop.exec();
    const double elapsed = clock.nsecsElapsed() / 1e9;
    const bool complete = downloader->outcome() == Downloader::Outcome::Complete;
    const qint64 size = QFileInfo(downloader->filePath()).size();
    downloader->deleteLater();
    transferThread.quit();
    transferThread.wait();
    std::printf("%lld bytes in %.3f s (%.1f MiB/s), %s\n", static_cast<long long>(size), elapsed, size / kMiB / elapsed,
        complete ? "complete" : "not complete");
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serve(argv[2]);

    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--fetch") == 0)
        return fetchOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    const int megabytes = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    if (megabytes <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_download [megabytes=200] [rounds=5]\n");
        return 2;
    }
    const qint64 size = qint64(megabytes) * 1024 * 1024;

    QTemporaryDir dir;
    const QString source = dir.filePath("big.bin");
    QByteArray reference(static_cast<int>(size), Qt::Uninitialized);
    {
        QRandomGenerator generator(42);
        generator.fillRange(reinterpret_cast<quint32 *>(reference.data()), reference.size() / 4);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(reference) != size)
            return 1;
    }

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), { "--serve", source });
    if (!server.waitForReadyRead(10000))
        return 1;
    const int port = server.readLine().trimmed().toInt();
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));

    // What curl costs before it transfers anything (exec, loading its
    // libraries, set-up): it is in every curl figure below, while the
    // downloader runs in a process already started. Measured on an empty
    // local file, median of five.
    QVector<double> startSeconds, startCpu;
    for (int i = 0; i < 5; ++i) {
        const Figures start = runCurl(QStringLiteral("file:///dev/null"), dir.filePath("start"), QByteArray());
        startSeconds << start.seconds;
        startCpu << start.cpu;
    }
    const double curlStartSeconds = median(startSeconds);
    const double curlStartCpu = median(startCpu);

    std::printf("file: %d MiB over %s, 1 warm-up round + %d rounds, %ld cores, load %.2f at start\n", megabytes,
        qPrintable(url), rounds, cores, loadAverage());
    std::printf("%-8s %5s %6s | %11s %11s %6s | %13s %13s %6s\n", "round", "load", "others", "downloader", "curl",
        "ratio", "dl CPU", "curl CPU", "ratio");
    std::printf("%-8s %5s %6s | %11s %11s %6s | %13s %13s %6s\n", "", "1 min", "cores", "MiB/s", "MiB/s", "speed",
        "s/100 MiB", "s/100 MiB", "CPU");

    QVector<double> ours, theirs, speedRatios, ourCpu, theirCpu, cpuRatios, loads, others;
    QVector<double> bareSpeedRatios, bareCpuRatios; // curl's start-up taken out
    qint64 peakGrowth = 0;
    bool allOk = true;
    const double per100 = 100.0 / megabytes;
    for (int round = 0; round <= rounds; ++round) {
        const qint64 busyBefore = machineBusyTicks();
        const double serverBefore = processCpuSeconds(server.processId());
        const double selfBefore = selfCpuSeconds();
        QElapsedTimer roundClock;
        roundClock.start();
        // Alternating who goes first evens out page-cache write-back and
        // whatever else the machine starts in the meantime.
        Figures d, c;
        if (round % 2 == 0) {
            d = runDownloader(url, dir.filePath("downloader"), reference);
            c = runCurl(url, dir.filePath("curl"), reference);
        } else {
            c = runCurl(url, dir.filePath("curl"), reference);
            d = runDownloader(url, dir.filePath("downloader"), reference);
        }
        const double roundSeconds = roundClock.nsecsElapsed() / 1e9;
        const double busy = (machineBusyTicks() - busyBefore) / ticksPerSecond;
        const double serverCpu = processCpuSeconds(server.processId()) - serverBefore;
        const double selfCpu = selfCpuSeconds() - selfBefore;
        // What the rest of the machine used meanwhile. The round's own checks
        // and deletions count as ours; the kernel writing the files back to
        // disk counts as others.
        const double other = std::max(0.0, (busy - selfCpu - c.cpu - serverCpu) / roundSeconds);
        const double load = loadAverage();
        if (!d.ok)
            std::fprintf(stderr, "round %d: the downloader's file is not the server's\n", round);
        if (!c.ok)
            std::fprintf(stderr, "round %d: curl failed or its file is not the server's\n", round);
        allOk = allOk && d.ok && c.ok;

        const double dSpeed = megabytes / d.seconds;
        const double cSpeed = megabytes / c.seconds;
        std::printf("%-8s %5.2f %6.2f | %11.1f %11.1f %5.2fx | %13.3f %13.3f %5.2fx\n",
            round == 0 ? "warm-up" : qPrintable(QString::number(round)), load, other, dSpeed, cSpeed, dSpeed / cSpeed,
            d.cpu * per100, c.cpu * per100, d.cpu / c.cpu);
        std::fflush(stdout);
        if (round == 0)
            continue;
        ours << dSpeed;
        theirs << cSpeed;
        speedRatios << dSpeed / cSpeed;
        ourCpu << d.cpu * per100;
        theirCpu << c.cpu * per100;
        cpuRatios << d.cpu / c.cpu;
        bareSpeedRatios << (c.seconds - curlStartSeconds) / d.seconds;
        bareCpuRatios << d.cpu / (c.cpu - curlStartCpu);
        loads << load;
        others << other;
        peakGrowth = std::max(peakGrowth, d.peakKb);
    }
    server.kill();
    server.waitForFinished();

    const auto range = [](const QVector<double> &values) {
        const auto bounds = std::minmax_element(values.cbegin(), values.cend());
        return QStringLiteral("%1-%2").arg(*bounds.first, 0, 'f', 2).arg(*bounds.second, 0, 'f', 2);
    };
    std::printf("\nmedians of %d rounds (warm-up not counted):\n", rounds);
    std::printf("  throughput   downloader %.1f MiB/s, curl %.1f MiB/s\n", median(ours), median(theirs));
    std::printf("  CPU          downloader %.3f s/100 MiB, curl %.3f s/100 MiB (user + system)\n", median(ourCpu),
        median(theirCpu));
    std::printf("  downloader/curl, median of per-round ratios: throughput %.2fx (rounds %s), CPU per 100 MiB "
                "%.2fx (rounds %s)\n",
        median(speedRatios), qPrintable(range(speedRatios)), median(cpuRatios), qPrintable(range(cpuRatios)));
    std::printf("  curl's start-up, in each curl figure: %.1f ms, %.3f s CPU; without it: throughput %.2fx, CPU "
                "%.2fx\n",
        curlStartSeconds * 1000, curlStartCpu, median(bareSpeedRatios), median(bareCpuRatios));
    std::printf("  machine      load %s (1 min), other processes %s cores of %ld\n", qPrintable(range(loads)),
        qPrintable(range(others)), cores);
    std::printf(
        "  memory       downloader RSS growth during a download %lld KiB\n", static_cast<long long>(peakGrowth));
    if (!allOk)
        std::printf("SOME DOWNLOADS WERE WRONG: the figures above do not count\n");
    return allOk ? 0 : 1;
}
