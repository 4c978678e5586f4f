// The play report outbox against a recording server on 127.0.0.1: delivery
// and its body, an unreachable platform and its pauses, answers of any kind,
// restarts over what an earlier run left (torn writes, damaged files, a file
// where the folder belongs), the bounds, clear() and adds from many threads.

#include "HttpInterface/networkthread.h"
#include "HttpInterface/sendMsgCallback/playreportoutbox.h"
#include "Settings/settings.h"
#include "Util/clock.h"

#include "../PlayContorller/warningrecorder.h"
#include "recordingserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Stored under the key UUID in each Device's store. The body test compares against getMac()
// instead of this constant.
const char kMac[] = "0123456789ABCDEF0123456789ABCDEF";
// Has to match the form of pushTime in a request body, since formatted() and pushTimesSeen() are
// compared as text. It resolves whole seconds, so test reports need push times at least a second
// apart to be told apart.
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

// QVERIFY returns from this helper alone: after a failed open the test is marked as failed, but
// its caller still runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A file that is missing or cannot be opened reads as empty, the same as a file without content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString urlOf(int port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// A port nothing listens on (until a test starts a server there).
int closedPort()
{
    // The port is read before the local server is destroyed, so the caller gets a number that was
    // just given free.
    RecordingServer server;
    return server.port();
}

// A platform on port, once it is free to bind again (nullptr when it never
// is). One server only: a QTRY_ macro evaluates its expression again after it
// held, and each evaluation would start one more server on the port (the
// servers bind with SO_REUSEPORT), which shares the requests and is gone
// with what it recorded.
std::unique_ptr<RecordingServer> serverOn(int port)
{
    QDeadlineTimer deadline(10000);
    for (;;) {
        auto server = std::make_unique<RecordingServer>(std::make_unique<httplib::Server>(), port);
        if (server->port() == port)
            return server;
        if (deadline.hasExpired())
            return nullptr;
        QTest::qWait(10);
    }
}

// A program directory with system.ini, fixed hardware query files and a
// device store; retry pauses of 1 s become 1 ms on the test's network thread.
struct Device
{
    // Declared before settings, so the folder is removed after the Settings that use its files are
    // gone.
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;

    // The files and both ini stores are written and synced before Settings is built over them.
    // retryCount is the number of requests made for a report in one round: with 3, an unanswered
    // report costs three requests before the outbox announces a pause.
    Device(const QString &url, int retryCount = 1)
    {
        writeFile(dir.filePath(QStringLiteral("cpuid.sh")), "echo ProcessorId; echo CPU1\n");
        writeFile(dir.filePath(QStringLiteral("diskid.sh")), "echo SerialNumber; echo DISK1\n");
        writeFile(dir.filePath(QStringLiteral("biosid.sh")), "echo SerialNumber; echo BIOS1\n");
        auto store
            = QSharedPointer<QSettings>::create(dir.filePath(QStringLiteral("device.ini")), QSettings::IniFormat);
        store->setValue(QStringLiteral("UUID"), QLatin1String(kMac));
        store->setValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("SYS1"));
        store->sync();
        QSettings ini(dir.filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("System/HttpServer"), url);
        ini.setValue(QStringLiteral("System/HttpRetryCount"), retryCount);
        ini.setValue(QStringLiteral("System/HttpRetryTime"), 1);
        ini.sync();
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("system.ini")), store);
        // The second source gives the same SYS1 that was stored as SysPathDiskSN, so the stored
        // and the queried serial agree and no real disk is asked.
        settings->setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("SYS1"); });
    }
    // The path is not created here: folderIsAFile depends on that to put a plain file in its
    // place.
    QString folder() const { return dir.filePath(QStringLiteral("reports")); }
};

// Declared after the Device and before the outbox: the outbox goes first,
// then this waits for the request workers to end.
struct Network
{
    NetworkThread thread;

    // Shortens the waits of the request workers. The pauses between rounds come from
    // PlayReportOutbox::Options, and the log names them as given there.
    Network() { thread.setWaitScale(0.001); }
    ~Network()
    {
        // qWaitFor keeps the event loop running while the workers finish. A failed check could not
        // stop the test from inside a destructor, and going on would destroy the thread and the
        // Settings under a live worker, so the process is ended instead.
        if (!QTest::qWaitFor([this] { return thread.liveCount() == 0; }, 15000))
            qFatal("HTTP workers still alive");
    }
};

// Hidden and system files are listed too, so that leftovers of any name show up in the
// comparisons. The zero-padded names make the name order the number order. A folder that does not
// exist gives an empty list, like an empty folder.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Pads the number to twelve digits: 1 becomes 000000000001.json.
QString entryName(qint64 seq)
{
    return QStringLiteral("%1.json").arg(seq, 12, 10, QLatin1Char('0'));
}

// The push times of the reports the server received, in arrival order.
QStringList pushTimesSeen(const RecordingServer &server)
{
    QStringList times;
    // Every request gives one entry, so a report sent twice appears twice, and a body that is not
    // a JSON object gives an empty string rather than being skipped.
    for (const auto &request : server.requests())
        times << QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object().value("pushTime").toString();
    return times;
}

QStringList formatted(const QList<QDateTime> &times)
{
    QStringList out;
    for (const QDateTime &time : times)
        out << time.toString(QLatin1String(kTimeFormat));
    return out;
}

// The retry pauses the outbox announced, in order.
QList<int> pausesLogged(const WarningRecorder &log)
{
    // A line whose wording no longer matches yields an empty capture and so a pause of 0, which
    // makes the comparison fail instead of hiding the line.
    static const QRegularExpression kPause(QStringLiteral("next try in (\\d+) ms"));
    QList<int> pauses;
    for (const QString &line : log.lines(QStringLiteral("play report not answered")))
        pauses << kPause.match(line).captured(1).toInt();
    return pauses;
}

// The fixed present of the tests: init() makes the clock return it, and push times are given
// relative to it.
const QDateTime kStart(QDate(2024, 5, 6), QTime(10, 0));

} // namespace

// QtTest calls init() and cleanup() around each test, and around each row where a _data function
// supplies rows. The tests build Device, Network and outbox in that order, because destruction in
// reverse lets the workers end while the settings still exist. Delivery proceeds while a QTRY
// macro runs the event loop, so checks placed before the first such wait see the state that add()
// itself left.
class TestPlayReportOutbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void deliveredAtOnce();
    void unreachableThenBack();
    void deliverEndsPause();
    void anyAnswerEndsReport_data();
    void anyAnswerEndsReport();
    void serverDownKeepsReport_data();
    void serverDownKeepsReport();
    void heldUntilReleased();
    void addFromManyThreads();
    void restartSendsWhatWasLeft();
    void folderIsAFile();
    void tornWriteIsNotSent();
    void boundsCount_data();
    void boundsCount();
    void boundsAge_data();
    void boundsAge();
    void clearDropsEverything();

private:
    // Made anew for each row, so request counts start at zero. Tests that need an unreachable
    // platform use closedPort() and start a server of their own later.
    std::unique_ptr<RecordingServer> _server;
};

void TestPlayReportOutbox::init()
{
    _server = std::make_unique<RecordingServer>();
    // With a fixed clock the age limit and the expected push times do not depend on the day the
    // tests run.
    Clock::setSource([] { return kStart; });
}

void TestPlayReportOutbox::cleanup()
{
    _server.reset();
    // Also takes away sources that single tests set, such as the one 31 days ahead in boundsAge().
    Clock::setSource({});
}

// Changes the store code and the clock between add() and the first run of the event loop. The body
// must still show 1234 and 10:00:00, not 99 and 10:05:00, so both have to be fixed when the report
// is added.
void TestPlayReportOutbox::deliveredAtOnce()
{
    Device device(_server->url());
    device.settings->setDepId(1234);
    const QString mac = device.settings->getMac();
    Network network;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    // Connected before the first add(), otherwise the change to 1 would be missed.
    QSignalSpy pending(&outbox, &PlayReportOutbox::pendingChanged);

    QVERIFY(outbox.add(Clock::now(), QStringLiteral("播放进度不完整，小于90%")));
    // On disk when add returns.
    QCOMPARE(filesIn(device.folder()), QStringList { entryName(1) });
    // The report keeps the values of its play.
    device.settings->setDepId(99);
    Clock::setSource([] { return kStart.addSecs(300); });

    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(_server->count(), 1);
    const auto request = _server->requests().front();
    QCOMPARE(
        QString::fromStdString(request.target), QStringLiteral("/malvero-marketing/marketingFeign/sendMsgCallback"));
    // The whole text is compared, so the sorted key order of QJsonObject and the value types
    // count: resultCode is a string, storeCode a number. The percent sign in the message is
    // followed by a quote and not a digit, so arg() does not take it for a place marker.
    QCOMPARE(QString::fromStdString(request.body),
        QStringLiteral(R"({"errorResult":"播放进度不完整，小于90%","pushTime":"2024-05-06 10:00:00","remark":"",)"
                       R"("resultCode":"1","serialNumber":"%1","serialVersion":"%2","storeCode":1234,"storeName":""})")
            .arg(mac, device.settings->getVersion()));
    QCOMPARE(filesIn(device.folder()), QStringList {});
    // Exactly two signals: up to 1 on add, down to 0 on delivery, with no repeats of an unchanged
    // count.
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending.at(0).at(0).toInt(), 1);
    QCOMPARE(pending.at(1).at(0).toInt(), 0);
}

void TestPlayReportOutbox::unreachableThenBack()
{
    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    WarningRecorder log;
    PlayReportOutbox::Options options;
    options.retryFirstMs = 20;
    options.retryMaxMs = 80;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder(), options);

    const QList<QDateTime> times { kStart.addSecs(-30), kStart.addSecs(-20), kStart.addSecs(-10), kStart };
    for (int i = 0; i < 3; ++i)
        QVERIFY(outbox.add(times[i], QString()));
    QTRY_VERIFY(pausesLogged(log).size() >= 4);
    QCOMPARE(pausesLogged(log).mid(0, 4), (QList<int> { 20, 40, 80, 80 }));
    QCOMPARE(log.lines(QStringLiteral("play report not answered")).first(),
        QStringLiteral("play report not answered, 3 reports wait, next try in 20 ms"));
    QCOMPARE(filesIn(device.folder()), (QStringList { entryName(1), entryName(2), entryName(3) }));

    // The platform is back, and slow: a second request at once would overlap.
    std::unique_ptr<RecordingServer> platform;
    QVERIFY((platform = serverOn(port)) != nullptr);
    platform->setAnswerDelay(std::chrono::milliseconds(30));
    QTRY_VERIFY(platform->count() >= 1);
    // Meanwhile: a new report and calls for delivery.
    QVERIFY(outbox.add(times[3], QString()));
    outbox.deliver();
    outbox.deliver();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(pushTimesSeen(*platform), formatted(times));
    QCOMPARE(platform->maxConcurrent(), 1);
    QCOMPARE(filesIn(device.folder()), QStringList {});

    // A success started the pauses over.
    const int announced = pausesLogged(log).size();
    platform.reset();
    QVERIFY(outbox.add(kStart, QString()));
    QTRY_VERIFY(pausesLogged(log).size() > announced);
    QCOMPARE(pausesLogged(log).at(announced), 20);
}

void TestPlayReportOutbox::deliverEndsPause()
{
    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    WarningRecorder log;
    PlayReportOutbox::Options options;
    options.retryFirstMs = 600000;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder(), options);
    QVERIFY(outbox.add(kStart.addSecs(-1), QString()));
    QVERIFY(outbox.add(kStart, QString()));
    QTRY_COMPARE(pausesLogged(log), QList<int> { 600000 });

    std::unique_ptr<RecordingServer> platform;
    QVERIFY((platform = serverOn(port)) != nullptr);
    // The platform answered something else: the pause ends here.
    outbox.deliver();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(pushTimesSeen(*platform), formatted({ kStart.addSecs(-1), kStart }));
}

void TestPlayReportOutbox::anyAnswerEndsReport_data()
{
    QTest::addColumn<QString>("answer");
    // Holds the start of the expected warning, since the text after the parse error prefix is not
    // fixed here.
    QTest::addColumn<QString>("warning");

    QTest::newRow("platform error") << R"({"isError":true,"result":"boom"})"
                                    << "post err: boom";
    QTest::newRow("not JSON") << "<html>"
                              << "sendMsgCallback json parse error:";
}

void TestPlayReportOutbox::anyAnswerEndsReport()
{
    QFETCH(QString, answer);
    QFETCH(QString, warning);

    // Five attempts are allowed, so the single request counted below shows that an answer is not
    // retried, even one that reports an error or cannot be parsed.
    Device device(_server->url(), 5);
    Network network;
    WarningRecorder log;
    _server->setDefaultAnswer({ 200, answer.toStdString() });
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    QVERIFY(outbox.add(kStart, QString()));
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(_server->count(), 1);
    QCOMPARE(filesIn(device.folder()), QStringList {});
    // The one warning is the one about the answer, which leaves no room for a "not answered" line.
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().startsWith(warning), qPrintable(log.warnings().first()));
}

void TestPlayReportOutbox::serverDownKeepsReport_data()
{
    // Status and body decide together. 503 appears twice with opposite results, depending on
    // whether the body is the platform's JSON, while a 500 page ends the report although it is
    // HTML just like the 502 page that keeps it.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("kept");

    // A gateway's own page in front of a platform that is down: not taken.
    QTest::newRow("503 page") << 503 << "platform outage" << true;
    QTest::newRow("502 page") << 502 << "<html>bad gateway</html>" << true;
    QTest::newRow("504 empty") << 504 << "" << true;
    // The platform itself answered: done, as any answer is.
    QTest::newRow("503 from the platform") << 503 << R"({"isError":true,"result":"busy"})" << false;
    QTest::newRow("500 page") << 500 << "<html>error</html>" << false;
}

void TestPlayReportOutbox::serverDownKeepsReport()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(bool, kept);

    Device device(_server->url(), 3);
    Network network;
    WarningRecorder log;
    _server->setDefaultAnswer({ status, body.toStdString() });
    PlayReportOutbox::Options options;
    // Keeps a second round from starting by itself, which would disturb the request counts below.
    options.retryFirstMs = 600000;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder(), options);
    QSignalSpy pending(&outbox, &PlayReportOutbox::pendingChanged);
    QVERIFY(outbox.add(kStart, QString()));
    if (kept) {
        // Every attempt made, then the report waits on disk.
        QTRY_COMPARE(log.lines(QStringLiteral("play report not answered")).size(), 1);
        // One full round: HttpRetryCount is 3 in this Device.
        QCOMPARE(_server->count(), 3);
        QCOMPARE(outbox.pendingCount(), 1);
        QCOMPARE(filesIn(device.folder()).size(), 1);
        _server->setDefaultAnswer({ 200, R"({"isError":false})" });
        outbox.deliver();
        QTRY_COMPARE(outbox.pendingCount(), 0);
        // The three failed requests plus the one that deliver() caused.
        QCOMPARE(_server->count(), 4);
    } else {
        QTRY_COMPARE(outbox.pendingCount(), 0);
        QCOMPARE(_server->count(), 1);
    }
    QCOMPARE(filesIn(device.folder()), QStringList {});
}

void TestPlayReportOutbox::heldUntilReleased()
{
    Device device(_server->url());
    Network network;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    outbox.setHeld(true);
    QSignalSpy pending(&outbox, &PlayReportOutbox::pendingChanged);
    QVERIFY(outbox.add(kStart, QString()));
    QVERIFY(outbox.add(kStart.addSecs(60), QString()));
    // Waiting for the count of 2 runs the event loop, which gives an outbox that ignored the hold
    // an opportunity to send.
    QTRY_VERIFY(!pending.isEmpty() && pending.last().at(0).toInt() == 2);
    outbox.deliver(); // held: nothing goes
    QCOMPARE(_server->count(), 0);
    QCOMPARE(outbox.pendingCount(), 2);
    // The release is followed by an explicit deliver(), which is what this test relies on to start
    // the sending.
    outbox.setHeld(false);
    outbox.deliver();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(_server->count(), 2);
}

void TestPlayReportOutbox::addFromManyThreads()
{
    Device device(_server->url());
    Network network;
    // A short delay keeps each request open long enough for parallel sending to show in
    // maxConcurrent().
    _server->setAnswerDelay(std::chrono::milliseconds(2));
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each report gets its own push time: thread 0 uses seconds 0 to 4, thread 3 uses 300 to
        // 304. The threads capture the outbox by reference and are joined before it can go out of
        // scope.
        threads.emplace_back([&outbox, t] {
            for (int i = 0; i < 5; ++i)
                outbox.add(kStart.addSecs(t * 100 + i), QString());
        });
    }
    for (auto &thread : threads)
        thread.join();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QStringList seen = pushTimesSeen(*_server);
    // 20 entries before and after removing duplicates means that none was lost and none sent
    // twice. The order is not compared, because it depends on how the threads were scheduled.
    QCOMPARE(seen.size(), 20);
    seen.removeDuplicates();
    QCOMPARE(seen.size(), 20);
    QCOMPARE(_server->maxConcurrent(), 1);
    QCOMPARE(filesIn(device.folder()), QStringList {});
}

void TestPlayReportOutbox::restartSendsWhatWasLeft()
{
    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    const QList<QDateTime> times { kStart.addSecs(-3), kStart.addSecs(-2), kStart.addSecs(-1), kStart };
    {
        PlayReportOutbox earlier(*device.settings, network.thread, device.folder());
        for (int i = 0; i < 3; ++i)
            QVERIFY(earlier.add(times[i], QString()));
    }
    // A write torn before its rename (complete as it looks), and a damaged
    // report.
    writeFile(device.folder() + "/" + entryName(7) + ".tmp",
        readFile(device.folder() + "/" + entryName(1)).replace("\"seq\":1", "\"seq\":7"));
    writeFile(device.folder() + "/" + entryName(5), R"({"seq":5,"pushTime":"2024-05)");
    // One set aside by an earlier run: the last damaged report replaces it.
    writeFile(device.folder() + "/" + entryName(4) + ".corrupt", "older damage");

    std::unique_ptr<RecordingServer> platform;
    QVERIFY((platform = serverOn(port)) != nullptr);
    WarningRecorder log;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    const QString damaged = device.folder() + "/" + entryName(5);
    QCOMPARE(log.warnings(),
        QStringList { QStringLiteral("play report %1 is not a complete report, set aside as %1.corrupt, it is not sent")
                          .arg(damaged) });
    QCOMPARE(filesIn(device.folder()),
        (QStringList { entryName(1), entryName(2), entryName(3), entryName(5) + ".corrupt" }));
    QCOMPARE(outbox.pendingCount(), 3);
    // Numbers go on after every number seen, the damaged one's too.
    QVERIFY(outbox.add(times[3], QString()));
    QVERIFY(filesIn(device.folder()).contains(entryName(6)));

    outbox.deliver();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(pushTimesSeen(*platform), formatted(times));
    QCOMPARE(filesIn(device.folder()), QStringList { entryName(5) + ".corrupt" });
}

void TestPlayReportOutbox::folderIsAFile()
{
    Device device(_server->url());
    Network network;
    writeFile(device.folder(), "not a folder");
    // The name for setting aside is already taken, so the rename has to replace an existing file.
    writeFile(device.folder() + ".corrupt", "set aside before");
    WarningRecorder log;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    QCOMPARE(log.warnings(),
        QStringList { QStringLiteral(
            "play report outbox folder %1 is not a folder, set aside as %1.corrupt, a new folder is used")
                          .arg(device.folder()) });
    // The older file set aside is gone, and the one that blocked the folder has taken its name.
    QCOMPARE(readFile(device.folder() + ".corrupt"), QByteArray("not a folder"));
    QVERIFY(QFileInfo(device.folder()).isDir());

    QVERIFY(outbox.add(kStart, QString()));
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(_server->count(), 1);
}

void TestPlayReportOutbox::tornWriteIsNotSent()
{
    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    QTemporaryDir snapshot;
    QStringList seenByHook;
    {
        PlayReportOutbox earlier(*device.settings, network.thread, device.folder());
        QVERIFY(earlier.add(kStart.addSecs(-1), QString()));
        // The folder as a power cut before the second rename leaves it.
        earlier.setBeforeRenameHook([&] {
            seenByHook = filesIn(device.folder());
            for (const QString &name : seenByHook)
                QFile::copy(device.folder() + "/" + name, snapshot.filePath(name));
        });
        QVERIFY(earlier.add(kStart, QString()));
    }
    // The new report beside the old ones, under a name nobody can guess.
    QCOMPARE(seenByHook.size(), 2);
    QCOMPARE(seenByHook.first(), entryName(1));
    QVERIFY2(seenByHook.last().startsWith(entryName(2) + ".tmp."), qPrintable(seenByHook.last()));

    std::unique_ptr<RecordingServer> platform;
    QVERIFY((platform = serverOn(port)) != nullptr);
    WarningRecorder log;
    PlayReportOutbox outbox(*device.settings, network.thread, snapshot.path());
    QCOMPARE(filesIn(snapshot.path()), QStringList { entryName(1) });
    QCOMPARE(outbox.pendingCount(), 1);
    outbox.deliver();
    QTRY_COMPARE(outbox.pendingCount(), 0);
    QCOMPARE(pushTimesSeen(*platform), formatted({ kStart.addSecs(-1) }));
    QCOMPARE(filesIn(snapshot.path()), QStringList {});
    QCOMPARE(log.warnings(), QStringList {});
}

void TestPlayReportOutbox::boundsCount_data()
{
    QTest::addColumn<bool>("atConstruction"); // else as they are added
    QTest::addColumn<QStringList>("warnings");

    // With room for 3, the fourth and the fifth add each push out one report, hence two lines. At
    // construction the surplus of 5 - 3 = 2 goes at once and gives one line.
    QTest::newRow("on add") << false
                            << QStringList { "play report outbox full, 1 oldest reports dropped",
                                   "play report outbox full, 1 oldest reports dropped" };
    QTest::newRow("at construction") << true << QStringList { "play report outbox full, 2 oldest reports dropped" };
}

void TestPlayReportOutbox::boundsCount()
{
    QFETCH(bool, atConstruction);
    QFETCH(QStringList, warnings);

    // Nothing is sent: no event loop runs while the reports are added, and
    // the outbox is gone before the next wait.
    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    // The default has to exceed the five reports added below, or the outbox without the small
    // limit would drop some too.
    QCOMPARE(PlayReportOutbox::Options().maxEntries, 10000);
    PlayReportOutbox::Options small;
    small.maxEntries = 3;
    WarningRecorder log;
    {
        auto earlier = atConstruction
            ? std::make_unique<PlayReportOutbox>(*device.settings, network.thread, device.folder())
            : std::make_unique<PlayReportOutbox>(*device.settings, network.thread, device.folder(), small);
        for (int i = 0; i < 5; ++i)
            QVERIFY(earlier->add(kStart.addSecs(i), QString()));
        if (atConstruction)
            QCOMPARE(earlier->pendingCount(), 5);
    }
    // After the "on add" row it finds three reports and has nothing to drop, so the expected
    // warnings all come from the earlier outbox.
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder(), small);
    QCOMPARE(log.warnings(), warnings);
    QCOMPARE(outbox.pendingCount(), 3);
    // The oldest numbers, 1 and 2, are the ones given up.
    QCOMPARE(filesIn(device.folder()), (QStringList { entryName(3), entryName(4), entryName(5) }));
}

void TestPlayReportOutbox::boundsAge_data()
{
    QTest::addColumn<bool>("atConstruction"); // else as they are added
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("on add") << false
                            << QStringList { "play report outbox: 1 reports older than 30 days dropped",
                                   "play report outbox: 1 reports older than 30 days dropped" };
    QTest::newRow("at construction, clock moved on")
        << true << QStringList { "play report outbox: 2 reports older than 30 days dropped" };
}

void TestPlayReportOutbox::boundsAge()
{
    QFETCH(bool, atConstruction);
    QFETCH(QStringList, warnings);

    const int port = closedPort();
    Device device(urlOf(port));
    Network network;
    // The default keeps 30 days: one second over is dropped, one second
    // under is kept.
    const QDateTime later = kStart.addDays(31);
    const QList<QDateTime> times { later.addDays(-30).addSecs(-60), later.addDays(-30).addSecs(-1),
        later.addDays(-30).addSecs(1) };
    WarningRecorder log;
    {
        // In the other row the clock stays at kStart, a day before these push times, so all three
        // are stored and become too old when the clock moves on below.
        if (!atConstruction)
            Clock::setSource([later] { return later; });
        PlayReportOutbox earlier(*device.settings, network.thread, device.folder());
        // add() returns true even for a report that the age limit drops right away.
        for (const QDateTime &time : times)
            QVERIFY(earlier.add(time, QString()) == true);
    }
    Clock::setSource([later] { return later; });
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    QCOMPARE(log.warnings(), warnings);
    QCOMPARE(outbox.pendingCount(), 1);
    // The dropped reports used up the numbers 1 and 2.
    QCOMPARE(filesIn(device.folder()), QStringList { entryName(3) });
}

void TestPlayReportOutbox::clearDropsEverything()
{
    Device device(_server->url(), 3);
    Network network;
    WarningRecorder log;
    PlayReportOutbox outbox(*device.settings, network.thread, device.folder());
    QSignalSpy pending(&outbox, &PlayReportOutbox::pendingChanged);
    // Keeps the first report's request unanswered, so that clear() meets a delivery in flight.
    _server->holdNext();
    for (int i = 0; i < 4; ++i)
        QVERIFY(outbox.add(kStart.addSecs(i), QString()));
    QTRY_VERIFY(_server->isHolding());

    // The 4 in the logged line includes the report whose request is still open.
    outbox.clear(QStringLiteral("device unbound"));
    QCOMPARE(log.lines(QStringLiteral("play report outbox cleared")),
        QStringList { "play report outbox cleared (device unbound), 4 reports dropped" });
    QCOMPARE(outbox.pendingCount(), 0);
    QCOMPARE(pending.last().at(0).toInt(), 0);
    QCOMPARE(filesIn(device.folder()), QStringList {});

    // The next report is the only one that follows; the one abandoned in
    // flight never comes again, also once its worker is gone.
    QVERIFY(outbox.add(kStart.addSecs(60), QString()));
    // Delivered while the abandoned request is still held: the new report does not wait for it.
    QTRY_COMPARE(outbox.pendingCount(), 0);
    _server->release();
    // Once the last worker has ended, no late retry can follow, so the list of requests below is
    // final.
    QTRY_COMPARE(network.thread.liveCount(), 0);
    // The first entry is the abandoned request, which had reached the server before clear(). The
    // three reports behind it were not sent.
    QCOMPARE(pushTimesSeen(*_server), formatted({ kStart, kStart.addSecs(60) }));
}

// Runs on a QCoreApplication: the tests need an event loop but no display.
QTEST_GUILESS_MAIN(TestPlayReportOutbox)
#include "tst_playreportoutbox.moc"
