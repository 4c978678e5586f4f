// End to end: a bound player with a full cache (task document and songs on
// disk) plays without waiting for the platform when it starts with the
// platform out of reach, however the platform fails: its port closed, a
// platform that accepts and holds its answer, a name lookup that never
// answers. Checked as the order of events, never as a time: the cached
// document is in force before the task query goes out, and where the
// platform holds the answer, the first song starts before the query fails.
// The launcher and the player (test build) run as separate processes; the
// cache is filled once from the demo platform, which then goes away. How
// long the first song takes is a figure of bench/startsound.
#include "e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using E2e::readFile;
using E2e::waitFor;

// The songs of the scenario's task and its insert list.
const int kSongs[] = { 5001, 5002, 5003, 6001 };

// The line of text holding the first match of pattern, or an empty text.
QString lineOf(const QString &text, const QRegularExpression &pattern, int *position = nullptr)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (position)
        *position = match.hasMatch() ? match.capturedStart() : -1;
    if (!match.hasMatch())
        return QString();
    const int begin = text.lastIndexOf(QLatin1Char('\n'), match.capturedStart()) + 1;
    const int end = text.indexOf(QLatin1Char('\n'), match.capturedStart());
    return text.mid(begin, end < 0 ? -1 : end - begin);
}

// A port on 127.0.0.1 that refuses every connection and that nobody else can
// take meanwhile: a TCP socket bound there that never listens.
class ClosedPort final
{
public:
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
    ~ClosedPort()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// A platform that accepts, reads the request and holds its answer: it sends
// the head of an answer a byte at a time, far more often than the player's
// read timeout, for as long as it holds (so however slowly the player starts,
// its query cannot give up first), then falls silent: the answer never ends
// and the query fails on its read timeout.
class HoldingPlatform final : public QObject
{
public:
    bool listen()
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // Children of the server: they go with it.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (_holding && !_held.contains(socket)) {
                        _held << socket;
                        socket->write("HTTP/1.1 200 OK\r\nX-Held: ");
                    }
                });
                connect(socket, &QObject::destroyed, this, [this, socket] { _held.removeAll(socket); });
            }
        });
        connect(&_drip, &QTimer::timeout, this, [this] {
            for (QTcpSocket *socket : qAsConst(_held))
                socket->write(".");
        });
        _drip.start(250);
        return _server.listen(QHostAddress::LocalHost);
    }
    int port() const { return _server.serverPort(); }
    // From now on nothing more is sent.
    void fallSilent()
    {
        _holding = false;
        _drip.stop();
        _held.clear();
    }
    bool held() const { return !_held.isEmpty(); }

private:
    QTcpServer _server;
    QTimer _drip;
    QList<QTcpSocket *> _held;
    bool _holding = true;
};
} // namespace

class TestEndToEndFirstSound : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _launcher;

    // The name lookup's patience where the row asks for it.
    QString _resolverOptions;

    QProcessEnvironment playerEnvironment() const
    {
        QProcessEnvironment env = E2e::playerEnvironment(_dir.path());
        if (!_resolverOptions.isEmpty())
            env.insert(QStringLiteral("RES_OPTIONS"), _resolverOptions);
        return env;
    }
    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }

    // The launcher, through runner (a program that runs it) when one is
    // given.
    void startLauncher(const QString &runner = QString())
    {
        _launcher.setProcessEnvironment(playerEnvironment());
        _launcher.setWorkingDirectory(_prog);
        _launcher.setProcessChannelMode(QProcess::MergedChannels);
        if (runner.isEmpty())
            _launcher.start(_prog + "/Tonvale_Launcher", QStringList());
        else
            _launcher.start(runner, { _prog + "/Tonvale_Launcher" });
        QVERIFY(_launcher.waitForStarted());
    }

    // Ends the player through the tray's exit action, which ends the
    // launcher too; kills both when that does not work.
    void stopLauncher()
    {
        if (_launcher.state() == QProcess::NotRunning)
            return;
        E2e::sendToPlayer(_prog, _dir.filePath("xdg"), "{\"message\":\"tray-exit\"}");
        // A player whose network thread is in a name lookup winds down once
        // the lookup gives up.
        if (!_launcher.waitForFinished(120000)) {
            if (const qint64 pid = E2e::playerPid(log()))
                ::kill(pid_t(pid), SIGKILL);
            _launcher.kill();
            _launcher.waitForFinished();
        }
        E2e::removeLauncherSegment(_dir.filePath("xdg"));
    }

    void pointAt(const QString &httpUrl, const QString &gatewayUrl) { E2e::pointPlayerAt(_prog, httpUrl, gatewayUrl); }

    bool cacheFull() const
    {
        QSettings sizes(_prog + "/music.ini", QSettings::IniFormat);
        for (int id : kSongs) {
            const qint64 size = sizes.value(QStringLiteral("%1/size").arg(id)).toLongLong();
            if (size <= 0 || QFileInfo(_prog + QStringLiteral("/music/%1").arg(id)).size() != size)
                return false;
        }
        return QFile::exists(_prog + "/task_new.json");
    }

private slots:
    // A device bound to the store plays once with the platform reachable:
    // the task document and every song end up on disk. Then the platform
    // goes away for good.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        _prog = E2e::makeProgramFolder(_dir.path());
        QVERIFY(!_prog.isEmpty());

        QProcess platform;
        QString httpUrl;
        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech", "--auto-bind" },
                     _dir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        pointAt(httpUrl, gatewayUrl);
        startLauncher();
        const bool filled = waitFor([&] { return log().contains("current play") && cacheFull(); }, 120000);
        stopLauncher();
        platform.terminate();
        if (!platform.waitForFinished(10000)) {
            platform.kill();
            platform.waitForFinished();
        }
        QVERIFY2(filled, qPrintable(log().right(4000)));
    }

    void cleanupTestCase() { stopLauncher(); }

    void firstSoundFromTheCache_data()
    {
        QTest::addColumn<QString>("platform");
        // Whether the platform holds the first task query's answer until
        // the first song has started: then the song must come first.
        QTest::addColumn<bool>("answerHeld");
        QTest::newRow("port closed") << "closed" << false;
        QTest::newRow("platform accepts and holds its answer") << "holding" << true;
        QTest::newRow("name lookup never answers") << "no name" << true;
    }

    // The cached task plays at once; the query for the day runs beside it
    // and its failure changes nothing.
    void firstSoundFromTheCache()
    {
        QFETCH(QString, platform);
        QFETCH(bool, answerHeld);

        ClosedPort closed;
        HoldingPlatform holding;
        QString runner;
        _resolverOptions.clear();
        if (platform == QLatin1String("closed")) {
            QVERIFY(closed.port() > 0);
            pointAt(QStringLiteral("http://127.0.0.1:%1").arg(closed.port()),
                QStringLiteral("ws://127.0.0.1:%1").arg(closed.port()));
        } else if (platform == QLatin1String("holding")) {
            QVERIFY(holding.listen());
            pointAt(QStringLiteral("http://127.0.0.1:%1").arg(holding.port()),
                QStringLiteral("ws://127.0.0.1:%1").arg(holding.port()));
        } else {
            // A name no lookup ever answers, in network and mount namespaces
            // whose name server takes queries and never replies.
            runner = QStringLiteral(TONVALE_BIN_DIR "/tonvale-silent-resolver");
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            probe.start(runner, { "true" });
            QVERIFY(probe.waitForFinished(10000));
            if (probe.exitCode() != 0)
                QSKIP(qPrintable("no network namespace here: " + QString::fromLocal8Bit(probe.readAll()).trimmed()));
            pointAt("http://tonvale-platform.invalid:8080", "ws://tonvale-platform.invalid:8884");
            // The lookup gives up after 30 s instead of the usual 10 s: far
            // beyond any start, so that the song comes first however slowly
            // the player starts.
            _resolverOptions = QStringLiteral("timeout:30 attempts:1");
        }

        const int mark = log().size();
        startLauncher(runner);
        static const QRegularExpression start(QStringLiteral("Tonvale start, version"));
        static const QRegularExpression inForce(
            QStringLiteral("task document on disk in force until the platform answers"));
        static const QRegularExpression applied(QStringLiteral("updateTask,taskCount:"));
        static const QRegularExpression sound(QStringLiteral("current play : "));
        static const QRegularExpression query(QStringLiteral("post data: QDate"));
        static const QRegularExpression failed(QStringLiteral("getTaskTimeList failed"));
        QVERIFY2(
            waitFor([&] { return !lineOf(log().mid(mark), sound).isEmpty(); }, 60000), qPrintable(log().mid(mark)));
        if (platform == QLatin1String("holding")) {
            // The query reached the platform (it may do so after the song
            // started) and is held there.
            QVERIFY2(waitFor([&] { return holding.held(); }, 60000), qPrintable(log().mid(mark)));
        }
        if (answerHeld) {
            // While held, no answer can have come: the first song did not
            // wait for it.
            QVERIFY2(lineOf(log().mid(mark), failed).isEmpty(), qPrintable(log().mid(mark)));
        }
        holding.fallSilent();

        // The query's failure changes nothing: the cached document is in
        // force already and is not applied a second time.
        QVERIFY2(
            waitFor([&] { return !lineOf(log().mid(mark), failed).isEmpty(); }, 120000), qPrintable(log().mid(mark)));
        const QString text = log().mid(mark);
        int startAt = -1;
        int inForceAt = -1;
        int appliedAt = -1;
        int queryAt = -1;
        int soundAt = -1;
        int failedAt = -1;
        lineOf(text, start, &startAt);
        lineOf(text, inForce, &inForceAt);
        lineOf(text, applied, &appliedAt);
        lineOf(text, query, &queryAt);
        lineOf(text, sound, &soundAt);
        lineOf(text, failed, &failedAt);
        QVERIFY2(startAt >= 0, qPrintable(text));
        // The cached document, applied before the query goes out: nothing
        // waits for its answer.
        QVERIFY2(startAt < inForceAt && inForceAt < appliedAt && appliedAt < queryAt, qPrintable(text));
        QVERIFY2(queryAt < failedAt && soundAt >= 0, qPrintable(text));
        if (answerHeld)
            QVERIFY2(soundAt < failedAt, qPrintable(text));
        QCOMPARE(text.count("updateTask,taskCount:"), 1);
        QCOMPARE(_launcher.state(), QProcess::Running);
        stopLauncher();
    }
};

QTEST_GUILESS_MAIN(TestEndToEndFirstSound)
#include "tst_e2efirstsound.moc"
