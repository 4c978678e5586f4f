// First sound and idle cost of the player, as a store PC lives. Prints
// figures, asserts nothing. Run through startsound_bench.sh, which gives it an
// IPC namespace and a temporary folder of its own.
//
//  1. A bound player with a full cache (task document and songs on disk) is
//     started again and again with the platform out of reach in three ways:
//     its port closed, a platform that accepts and never answers, and a name
//     lookup that never answers (tonvale-silent-resolver). Printed: the time
//     from the process start, and from its "Tonvale start" line, to its first
//     song ("current play"), each run and the median; and when its first task
//     query failed, where it did while the player was watched.
//  2. A soak: the player with the platform reachable, pushed a message every
//     few seconds through the platform's admin API, and its CPU share (user +
//     system time of the process over wall time, in % of one core).
//
// The bench stands in for the launcher: it holds the launcher's segment and
// starts the player itself, so the process start is known to the
// millisecond.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSharedMemory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Flushed line by line, so progress shows at once even when the output goes to a file.
void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// A file that is missing or cannot be opened reads as empty, so the polling callers simply see
// that nothing is there yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits with the event loop running (the silent platform accepts meanwhile).
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so it runs at least once, then about every 20 ms.
    // On a time-out the result is false.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Takes a copy, as it sorts. An even count gives the mean of the middle two: 1, 2, 4 and 9 give 3.
// No values give -1.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The time stamp of a log line ("[yyyy-MM-dd HH:mm:ss.zzz] ...").
QDateTime stamp(const QString &line)
{
    // Skips the bracket and takes the 23 characters of the stamp. It is read as local time, like
    // the QDateTime::currentDateTime() it is compared with.
    return QDateTime::fromString(line.mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The first line of text containing needle, if any.
std::optional<QString> firstLine(const QString &text, const QString &needle)
{
    const int at = text.indexOf(needle);
    if (at < 0)
        return std::nullopt;
    // On the first line lastIndexOf gives -1, and the + 1 turns that into the start of the text. A
    // last line without its line break is taken up to the end.
    const int begin = text.lastIndexOf(QLatin1Char('\n'), at) + 1;
    const int end = text.indexOf(QLatin1Char('\n'), at);
    return text.mid(begin, end < 0 ? -1 : end - begin);
}

// CPU seconds (user + system) of a process so far.
double cpuSeconds(qint64 pid)
{
    // The command name may itself hold spaces and brackets, so the fields are counted from the
    // last ')'. The first after it is field 3, the state; user and system time, fields 14 and 15,
    // are thus at 11 and 12.
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // Fields after the command name, which ends with the last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // The stat file of a process that is gone reads as empty and ends here with -1.
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A port on 127.0.0.1 where nothing listens and nobody else can: a TCP socket
// bound there without listen() refuses every connection.
class ClosedPort final
{
public:
    // Binds to port 0, for which the kernel picks a free port, and asks for its number afterwards.
    // If a step fails, port() stays 0.
    ClosedPort()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr *>(&address), size) == 0
            && ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            _port = ntohs(address.sin_port);
    }
    // Closing gives the port back, so the object must outlive the player runs that are pointed at
    // it.
    ~ClosedPort()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // A copy would close the same descriptor a second time.
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// A platform that accepts every connection, reads what comes and never
// answers.
class SilentPlatform final : public QTcpServer
{
public:
    SilentPlatform()
    {
        // Connections are taken only while the event loop runs, which is why the bench waits with
        // waitFor() and not with a sleep.
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time. Reading and dropping the data keeps it from piling up in the socket.
            while (QTcpSocket *socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        });
    }
};

// Runs the whole measurement in one work folder. The launcher's segment and lock come first, then
// the platform, then fillCache(); firstSound() and soak() both build on the cache and the device
// it leaves. One player runs at a time, and its log grows over all starts, so each measurement
// notes the log's length before it begins and looks only at what follows.
class Bench final
{
public:
    struct Options
    {
        QString binDir;
        QString player;
        QString scenario;
        int repeats = 5;
        // May be a fraction of a minute.
        double soakMinutes = 20;
        int pushEverySec = 15;
        QString pushType;
        bool firstSound = true;
        bool soak = true;
        bool keep = false;
    };

    explicit Bench(const Options &options)
        : _o(options)
    {
    }

    // Returns 1 as soon as a step of the setup fails. startPlatform() and fillCache() have printed
    // the reason by then.
    int run()
    {
        if (!_dir.isValid())
            return fail("no temporary folder");
        _dir.setAutoRemove(!_o.keep);
        say(QStringLiteral("work folder %1").arg(_dir.path()));
        _prog = _dir.filePath(QStringLiteral("prog"));
        for (const char *sub : { "prog", "state", "xdg" })
            QDir().mkpath(_dir.filePath(QLatin1String(sub)));
        // Only the owner may have access to an XDG run-time folder.
        QFile::setPermissions(
            _dir.filePath(QStringLiteral("xdg")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The player runs from a copy, so its settings, log and songs are found in the work
        // folder.
        if (!QFile::copy(_o.player, _prog + QStringLiteral("/Tonvale")))
            return fail(QStringLiteral("cannot copy %1").arg(_o.player));
        // The launcher's part: its segment and its lock (per program folder,
        // released by the kernel at a launcher's death) say the player is
        // watched; without both the player would start a launcher.
        // Both live in the player's run-time folder, XDG_RUNTIME_DIR/tonvale.
        const QString runtime = _dir.filePath(QStringLiteral("xdg/tonvale"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A native key is used as it stands, while setKey() would turn it into another name. The
        // segment is one byte long: what counts is that it exists.
        _segment.setNativeKey(runtime + QStringLiteral("/TonvaleLauncher"));
        if (!_segment.create(1))
            return fail(QStringLiteral("launcher segment: %1").arg(_segment.errorString()));
        // The lock's name carries the first 16 hex digits of the MD5 of the folder's path. The
        // path is canonical, so links on the way to the folder do not change the name.
        const QByteArray folder = QDir(_prog).canonicalPath().toUtf8();
        _launcherLock = std::make_unique<QLockFile>(QDir(runtime).filePath(QStringLiteral("Tonvale-")
            + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Md5).toHex().left(16))
            + QStringLiteral(".launcher.lock")));
        // With the default of 30 s the lock could be taken for stale while the bench still holds
        // it, as the runs last far longer. Zero switches off the check by age.
        _launcherLock->setStaleLockTime(0);
        if (!_launcherLock->tryLock(5000))
            return fail(QStringLiteral("launcher lock: error %1").arg(int(_launcherLock->error())));
        if (!startPlatform())
            return 1;
        if (!fillCache())
            return 1;
        if (_o.firstSound)
            firstSound();
        if (_o.soak)
            soak();
        stopPlatform();
        return 0;
    }

private:
    // Callers return its result, always 1, as the exit code. Both stop functions do nothing for a
    // process that is not running, so this can be called at any stage.
    int fail(const QString &why)
    {
        std::fprintf(stderr, "bench_startsound: %s\n", qPrintable(why));
        stopPlayer();
        stopPlatform();
        return 1;
    }

    // Reads the whole file anew on each call. Positions in it are counted in characters of the
    // decoded text, so a mark must come from log().size() and not from the file size.
    QString log() const { return QString::fromUtf8(readFile(_prog + QStringLiteral("/logs/log.txt"))); }

    // --- the platform -------------------------------------------------------
    bool startPlatform()
    {
        const QString output = _dir.filePath(QStringLiteral("platform.txt"));
        _platform.setProgram(_o.binDir + QStringLiteral("/tonvale-demo-platform"));
        // The ports are not known beforehand; the addresses are read from what the platform
        // prints.
        _platform.setArguments({ "--state", _dir.filePath("state"), "--scenario", _o.scenario, "--no-speech",
            "--auto-bind", "--http-port", "0", "--ws-port", "0" });
        _platform.setStandardOutputFile(output);
        _platform.setProcessChannelMode(QProcess::MergedChannels);
        _platform.start();
        static const QRegularExpression http(QStringLiteral("System/HttpServer=(http://127\\.0\\.0\\.1:\\d+)"));
        static const QRegularExpression gateway(QStringLiteral("System/WebSocketServer=(ws://\\S+)"));
        const bool ready = waitFor(
            [&] {
                const QString out = QString::fromUtf8(readFile(output));
                const auto h = http.match(out);
                const auto g = gateway.match(out);
                // While the addresses are missing, true means that the platform has ended and
                // waiting is pointless. The check after the wait tells this apart from a good
                // start.
                if (!h.hasMatch() || !g.hasMatch())
                    return _platform.state() == QProcess::NotRunning;
                _httpUrl = h.captured(1);
                _gatewayUrl = g.captured(1);
                return true;
            },
            60000);
        if (!ready || _platform.state() == QProcess::NotRunning) {
            fail(QStringLiteral("the demo platform did not start:\n") + QString::fromUtf8(readFile(output)));
            return false;
        }
        return true;
    }

    // Asks first and kills only after 10 s.
    void stopPlatform()
    {
        if (_platform.state() == QProcess::NotRunning)
            return;
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }

    // Sends a GET when body is null, else a POST, and blocks in a local event loop until the
    // answer is there. After 10 s without one, or if the answer is not JSON, the document is
    // empty; without an HTTP answer the status is 0.
    QJsonDocument admin(const QString &path, const QJsonObject *body, int *status = nullptr)
    {
        QNetworkRequest request(QUrl(_httpUrl + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = body ? _network.post(request, QJsonDocument(*body).toJson(QJsonDocument::Compact))
                                    : _network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        if (status)
            *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll());
        reply->deleteLater();
        return answer;
    }

    // --- the player ---------------------------------------------------------
    void pointAt(const QString &httpUrl, const QString &gatewayUrl)
    {
        // Call it while the player is stopped: the addresses must be on disk before startPlayer().
        // Other settings in the file are kept.
        QSettings ini(_prog + QStringLiteral("/system.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("System/HttpServer"), httpUrl);
        ini.setValue(QStringLiteral("System/WebSocketServer"), gatewayUrl);
        ini.sync();
    }

    // Starts the player, through runner when one is given; returns the
    // moment it was started.
    QDateTime startPlayer(const QString &runner = QString())
    {
        // Needs neither screen nor sound card: SDL's disk driver writes the samples to /dev/null.
        // XDG_RUNTIME_DIR must be the folder in which run() made the segment and the lock, and the
        // device store is the same file at each start.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", "/dev/null");
        env.insert("TONVALE_DEVICE_STORE", _dir.filePath("device.ini"));
        env.insert("XDG_RUNTIME_DIR", _dir.filePath("xdg"));
        _player.setProcessEnvironment(env);
        _player.setWorkingDirectory(_prog);
        _player.setStandardOutputFile(QProcess::nullDevice());
        _player.setStandardErrorFile(QProcess::nullDevice());
        const QString program = _prog + QStringLiteral("/Tonvale");
        // Taken before start(), so making the process counts as part of the time to the first
        // song, and so does the runner if there is one.
        const QDateTime started = QDateTime::currentDateTime();
        if (runner.isEmpty())
            _player.start(program, QStringList());
        else
            _player.start(runner, { program });
        // Afterwards processId() is valid, and a failed start shows as NotRunning, which ends the
        // wait in oneStart() early.
        _player.waitForStarted();
        return started;
    }

    void stopPlayer()
    {
        if (_player.state() == QProcess::NotRunning)
            return;
        _player.terminate();
        // A player whose network thread is in a name lookup winds down
        // once the lookup gives up.
        if (!_player.waitForFinished(60000)) {
            _player.kill();
            _player.waitForFinished();
        }
    }

    // The bound player plays once with the platform reachable: the task
    // document and every song of the scenario end up on disk.
    bool fillCache()
    {
        pointAt(_httpUrl, _gatewayUrl);
        startPlayer();
        QSet<int> ids;
        for (const QJsonValue &m : QJsonDocument::fromJson(readFile(_o.scenario)).object().value("media").toArray())
            ids.insert(m.toObject().value("id").toInt());
        // A song counts once music.ini has a size for it and the file on disk is exactly that
        // long. With 4000000 noted for song 7 and 3900000 bytes in music/7 the wait goes on; a
        // missing file has size 0 and never matches.
        const auto complete = [&] {
            QSettings sizes(_prog + QStringLiteral("/music.ini"), QSettings::IniFormat);
            for (int id : qAsConst(ids)) {
                const qint64 size = sizes.value(QStringLiteral("%1/size").arg(id)).toLongLong();
                if (size <= 0 || QFileInfo(_prog + QStringLiteral("/music/%1").arg(id)).size() != size)
                    return false;
            }
            return QFile::exists(_prog + QStringLiteral("/task_new.json")) && log().contains("current play");
        };
        // fail() returns 1, so the comparison makes this false.
        if (!waitFor(complete, 300000))
            return fail(QStringLiteral("the cache was not filled; player log:\n") + log().right(3000)) == 0;
        // The state folder is new, so the first device listed is taken as this player. soak()
        // needs its id for the pushes.
        const QJsonArray devices = admin(QStringLiteral("/admin/api/devices"), nullptr).array();
        _deviceId = devices.isEmpty() ? QString() : devices.first().toObject().value("deviceId").toString();
        say(QStringLiteral("cache filled: task document and %1 songs on disk; device %2")
                .arg(ids.size())
                .arg(_deviceId));
        // The runs that follow must each start a new process, with only the files on disk left
        // from this one.
        stopPlayer();
        return true;
    }

    // --- 1. first sound -----------------------------------------------------
    struct Run
    {
        // A time stays -1 if its log line was not seen.
        double fromProcess = -1; // s from the process start to the first song
        double fromStartLine = -1; // s from "Tonvale start" to the first song
        double queryFailed = -1; // s from the process start to the first failure
    };

    // Starts the player, waits up to 60 s for its first song and stops it again, so every run
    // begins from a stopped player. The wait also ends when the player does.
    Run oneStart(const QString &runner, int watchAfterSoundMs)
    {
        // The log still holds the songs of earlier starts; only the text after this point belongs
        // to the new one.
        const int mark = log().size();
        const QDateTime started = startPlayer(runner);
        Run run;
        std::optional<QString> sound;
        waitFor(
            [&] {
                sound = firstLine(log().mid(mark), QStringLiteral("current play"));
                return sound.has_value() || _player.state() == QProcess::NotRunning;
            },
            60000);
        // A while longer, to see when the first query gave up.
        if (sound && watchAfterSoundMs > 0)
            waitFor([&] { return log().mid(mark).contains("getTaskTimeList failed"); }, watchAfterSoundMs);
        // Read again after both waits, so that it includes a query failure logged after the song.
        const QString text = log().mid(mark);
        if (sound) {
            // Uses the time the player wrote into its log, not the moment the line was noticed, so
            // the 20 ms polling does not blur the figure. A start at 12:00:00.000 and a song at
            // 12:00:01.250 give 1.25 s.
            run.fromProcess = started.msecsTo(stamp(*sound)) / 1000.0;
            if (const auto line = firstLine(text, QStringLiteral("Tonvale start")))
                run.fromStartLine = stamp(*line).msecsTo(stamp(*sound)) / 1000.0;
        }
        // Looked for in each run, watched or not: a query that fails before the player is stopped
        // is in the text anyway.
        if (const auto line = firstLine(text, QStringLiteral("getTaskTimeList failed")))
            run.queryFailed = started.msecsTo(stamp(*line)) / 1000.0;
        stopPlayer();
        return run;
    }

    // Measures the same cached player against three kinds of network failure, one after the other,
    // and prints a summary line for each.
    void firstSound()
    {
        say(QStringLiteral("--- first sound from a full cache, %1 starts per network state (s) ---").arg(_o.repeats));
        // The ending .invalid is reserved and belongs to no real host, so the name cannot lead to
        // a live server.
        const QString noName = QStringLiteral("http://tonvale-platform.invalid:8080");
        const QString noNameGateway = QStringLiteral("ws://tonvale-platform.invalid:8884");
        for (int state = 0; state < 3; ++state) {
            // Both are made anew for each state and live until its last run is over; only the one
            // the state calls for is used.
            ClosedPort closed;
            SilentPlatform silent;
            QString name;
            QString runner;
            if (state == 0) {
                name = QStringLiteral("port closed");
                pointAt(QStringLiteral("http://127.0.0.1:%1").arg(closed.port()),
                    QStringLiteral("ws://127.0.0.1:%1").arg(closed.port()));
            } else if (state == 1) {
                name = QStringLiteral("platform silent");
                silent.listen(QHostAddress::LocalHost);
                pointAt(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()),
                    QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort()));
            } else {
                name = QStringLiteral("name lookup silent");
                // Only this state starts the player through a helper program; the other two use a
                // plain address and need no name lookup.
                runner = _o.binDir + QStringLiteral("/tonvale-silent-resolver");
                pointAt(noName, noNameGateway);
            }
            std::vector<double> fromProcess;
            std::vector<double> fromStartLine;
            std::vector<double> failed;
            QStringList runs;
            for (int i = 0; i < _o.repeats; ++i) {
                // The first run of a state also waits for the query to fail.
                const Run run = oneStart(runner, i == 0 ? 25000 : 0);
                // A run without a song shows up in the list of runs but does not enter the
                // medians.
                if (run.fromProcess < 0) {
                    runs << QStringLiteral("no sound");
                    continue;
                }
                fromProcess.push_back(run.fromProcess);
                fromStartLine.push_back(run.fromStartLine);
                if (run.queryFailed >= 0)
                    failed.push_back(run.queryFailed);
                runs << QString::number(run.fromProcess, 'f', 3);
            }
            say(QStringLiteral("%1: first sound %2 s after the process start (median; runs %3), %4 s after its "
                               "\"Tonvale start\" line; first task query failed %5")
                    .arg(name, -19)
                    .arg(median(fromProcess), 0, 'f', 3)
                    .arg(runs.join(QStringLiteral(" ")))
                    .arg(median(fromStartLine), 0, 'f', 3)
                    .arg(failed.empty() ? QStringLiteral("later (not seen)")
                                        : QStringLiteral("%1 s after the start").arg(median(failed), 0, 'f', 3)));
        }
    }

    // --- 2. soak ------------------------------------------------------------
    void soak()
    {
        // Measures the CPU share of a playing player that gets regular pushes. Start-up is left
        // out: counting begins once the player has settled.
        say(QStringLiteral("--- soak: %1 min, a %2 push every %3 s ---")
                .arg(_o.soakMinutes)
                .arg(_o.pushType)
                .arg(_o.pushEverySec));
        // After firstSound() the settings still point to an address that gives no answer, so the
        // live platform has to be set again.
        pointAt(_httpUrl, _gatewayUrl);
        const int mark = log().size();
        startPlayer();
        // This start has no runner, so the id is that of the player itself.
        const qint64 pid = _player.processId();
        // Settled: playing, and its push channel open.
        const bool settled = waitFor(
            [&] {
                // Both are needed: a song since this start, and at least one open push channel,
                // without which the first pushes would reach nobody.
                const QJsonObject device = admin("/admin/api/devices/" + _deviceId, nullptr).object();
                return log().mid(mark).contains("current play") && device.value("pushChannels").toInt() >= 1;
            },
            60000);
        if (!settled) {
            fail(QStringLiteral("the player did not settle for the soak"));
            return;
        }
        // A condition that is never true makes this a plain 10 s pause with the event loop
        // running; it keeps the last start-up work out of the figures.
        waitFor([] { return false; }, 10000);
        say(QStringLiteral("player pid %1 (for perf record -p / the like)").arg(pid));
        const double cpu0 = cpuSeconds(pid);
        QElapsedTimer wall;
        wall.start();
        const qint64 lengthMs = static_cast<qint64>(_o.soakMinutes * 60000);
        int pushes = 0;
        int delivered = 0;
        // An interim line is due every 5 minutes.
        qint64 nextReport = 300000;
        while (wall.elapsed() < lengthMs && _player.state() != QProcess::NotRunning) {
            // Due times are counted from the start of the soak and not from the last push, so slow
            // requests do not add up to a drift. At 15 s the first push is due at once and the
            // fourth at 45 s.
            const qint64 due = static_cast<qint64>(pushes) * _o.pushEverySec * 1000;
            // The limit lies a second behind the due time, so normally the condition ends the
            // wait. A push that is already late gives a negative rest, which max() turns into 0.
            waitFor([&] { return wall.elapsed() >= due; },
                static_cast<int>(std::max<qint64>(0, due - wall.elapsed()) + 1000));
            // The wait can run up to the end of the soak. In 20 minutes at 15 s, push 81 would be
            // due at 1200 s, exactly the end, and is not sent; 80 are.
            if (wall.elapsed() >= lengthMs)
                break;
            int status = 0;
            const QJsonObject body { { "deviceId", _deviceId }, { "msgType", _o.pushType } };
            const QJsonObject answer = admin(QStringLiteral("/admin/api/push"), &body, &status).object();
            ++pushes;
            // An accepted request is not enough: the platform must also report that at least one
            // receiver got the message.
            if (status == 200 && answer.value("delivered").toInt() > 0)
                ++delivered;
            if (wall.elapsed() >= nextReport) {
                // CPU time since the baseline over wall time: 6 s of CPU in 300 s are 2 %.
                say(QStringLiteral("  %1 min: CPU %2 % of one core so far")
                        .arg(wall.elapsed() / 60000.0, 0, 'f', 1)
                        .arg(100.0 * (cpuSeconds(pid) - cpu0) / (wall.elapsed() / 1000.0), 0, 'f', 3));
                nextReport += 300000;
            }
        }
        const double seconds = wall.elapsed() / 1000.0;
        // Read before stopPlayer(), as the process's entry in /proc goes away with it.
        const double cpu = cpuSeconds(pid) - cpu0;
        const int songs = log().mid(mark).count(QStringLiteral("current play"));
        say(QStringLiteral("soak: %1 s, player CPU %2 s = %3 % of one core; pushes %4 (%5 delivered); songs "
                           "started %6; player still running: %7")
                .arg(seconds, 0, 'f', 1)
                .arg(cpu, 0, 'f', 2)
                .arg(100.0 * cpu / seconds, 0, 'f', 3)
                .arg(pushes)
                .arg(delivered)
                .arg(songs)
                .arg(_player.state() != QProcess::NotRunning ? "yes" : "no"));
        stopPlayer();
    }

    const Options _o;
    // Members are destroyed in reverse order, so the folder goes only after the processes, the
    // lock and the segment declared below it.
    QTemporaryDir _dir;
    QString _prog;
    QSharedMemory _segment;
    // Made in run(), since its name depends on the program folder. It is held as long as the Bench
    // lives.
    std::unique_ptr<QLockFile> _launcherLock;
    QProcess _platform;
    // Used again for every start, so stopPlayer() must come before the next startPlayer().
    QProcess _player;
    QString _httpUrl;
    QString _gatewayUrl;
    // Set by fillCache(), read by soak().
    QString _deviceId;
    QNetworkAccessManager _network;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("First sound from a full cache and the player's idle cost."));
    parser.addHelpOption();
    const QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("The build's program folder."),
        QStringLiteral("folder"), QStringLiteral(TONVALE_BIN_DIR));
    const QCommandLineOption player(QStringLiteral("player"),
        QStringLiteral("The player to measure (default: Tonvale in the program folder)."), QStringLiteral("file"));
    const QCommandLineOption scenario(QStringLiteral("scenario"), QStringLiteral("The demo platform's scenario."),
        QStringLiteral("file"), QStringLiteral(BENCH_SCENARIO));
    const QCommandLineOption repeats(QStringLiteral("repeats"), QStringLiteral("Starts per network state."),
        QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption minutes(QStringLiteral("soak-minutes"), QStringLiteral("Length of the soak."),
        QStringLiteral("minutes"), QStringLiteral("20"));
    const QCommandLineOption every(QStringLiteral("push-every"), QStringLiteral("Seconds between pushes."),
        QStringLiteral("s"), QStringLiteral("15"));
    const QCommandLineOption type(QStringLiteral("push-type"),
        QStringLiteral("The msgType pushed (the platform writes the message)."), QStringLiteral("type"),
        QStringLiteral("9001"));
    const QCommandLineOption noFirst(QStringLiteral("no-first-sound"), QStringLiteral("Skip the first-sound runs."));
    const QCommandLineOption noSoak(QStringLiteral("no-soak"), QStringLiteral("Skip the soak."));
    const QCommandLineOption keep(QStringLiteral("keep"), QStringLiteral("Keep the work folder."));
    parser.addOptions({ bin, player, scenario, repeats, minutes, every, type, noFirst, noSoak, keep });
    // Ends the program by itself after --help or on an unknown option.
    parser.process(app);

    Bench::Options options;
    options.binDir = parser.value(bin);
    // The default depends on --bin, so it cannot be given to the parser as a fixed value.
    options.player = parser.isSet(player) ? parser.value(player) : options.binDir + QStringLiteral("/Tonvale");
    options.scenario = parser.value(scenario);
    // Text that is not a number reads as 0 and is raised to the lower bound, here and below. A
    // soak lasts at least 0.1 minutes, or 6 s, and pushes are at least 1 s apart; with 0 every
    // push would be due at once.
    options.repeats = std::max(1, parser.value(repeats).toInt());
    options.soakMinutes = std::max(0.1, parser.value(minutes).toDouble());
    options.pushEverySec = std::max(1, parser.value(every).toInt());
    options.pushType = parser.value(type);
    options.firstSound = !parser.isSet(noFirst);
    options.soak = !parser.isSet(noSoak);
    options.keep = parser.isSet(keep);
    // The first three fields are the averages over 1, 5 and 15 minutes. Printed before and after,
    // they show whether other work on the machine may have disturbed the figures.
    say(QStringLiteral("player %1; load average %2")
            .arg(options.player, QString::fromLatin1(readFile("/proc/loadavg")).section(' ', 0, 2)));
    Bench bench(options);
    const int result = bench.run();
    say(QStringLiteral("load average after: %1")
            .arg(QString::fromLatin1(readFile("/proc/loadavg")).section(' ', 0, 2)));
    return result;
}
