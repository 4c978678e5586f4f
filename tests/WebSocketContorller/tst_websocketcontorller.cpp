/*
 * Drives both WebSocket channels, push and binding, against a local gateway that records its
 * peers, under a fixed clock and with the log captured. Before a test runs, init() builds a fresh
 * folder, gateway and Settings; the test then makes one channel, starts it and checks what arrived
 * at the gateway, which signals the channel gave and what it logged. The channel finds the gateway
 * through the system.ini setting, so the gateway has to listen before its address is written.
 * Attempts to connect are counted by their log line, since a failed one leaves no peer behind.
 * cleanup() tears down in the reverse order and searches the captured log for connection tokens.
 */
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/util.h"
#include "WebSocketContorller/reconnectpacing.h"
#include "WebSocketContorller/websocketcheckpermission.h"
#include "WebSocketContorller/websocketcontorller.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <mutex>

#include <atomic>
#include <memory>

namespace {

// The device identifier that init() stores as UUID. It is part of the URL and of the token's
// input, so the literal tokens in connectionUrl_data() hold for this value alone.
const QString kMac = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QString kDefaultWord = QStringLiteral("Tonvale");
// Compared as a whole text, so a ping with other spacing or key order would not count as one.
const QString kPing = QStringLiteral("{\"msg\":\"ping\",\"msgType\":\"ok\"}");
// The start of the line logged for an attempt to connect; the tests count attempts by it.
const QString kConnectLine = QStringLiteral("webSocket connect:");
// A multiple of 100, so it is the first second of a token window: 1700000000 to 1700000099 give
// the same token.
const qint64 kStartSeconds = 1700000000;
// So long that the timer never fires during a test: nothing but what the test
// does is sent.
const int kNoTickInterval = 3600 * 1000;
// Short, so that the channel's own ticks drive it through many steps.
const int kShortTickMs = 20;
// Long enough for the 10 ms connect step to have run after a tick.
const int kStepWaitMs = 40;

// The time the replaced clock reports. It stands still until a test changes it, so a token does
// not depend on when the test runs. Atomic, so that the clock can be read from another thread.
std::atomic<qint64> g_nowSeconds { kStartSeconds };

// Guards g_log: Qt calls the message handler on the thread that logs, and sendTaskInfo() is called
// from a second one.
std::mutex g_logMutex;
QStringList g_log;

// Keeps the message without passing it on, so what is logged while this handler is installed does
// not reach the test's output.
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> locker(g_logMutex);
    g_log << message;
}

// Hands out a copy made under the lock, so a caller can go through the lines while further
// messages are being added.
QStringList logLines()
{
    std::lock_guard<std::mutex> locker(g_logMutex);
    return g_log;
}

// Counts since init() emptied the log, so tests that want the attempts from some point on take the
// count before and subtract it.
int countLogLines(const QString &prefix)
{
    int count = 0;
    for (const QString &line : logLines())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

// The token worked out apart from the channel: upper-case hex MD5 of word, window number and
// identifier. The division drops the remainder, so 1700000042 gives 17000000, as does any second
// up to 1700000099. connectionUrl() checks this helper against literal tokens.
QString expectedToken(const QString &word, qint64 seconds)
{
    const QByteArray text = (word + QString::number(seconds / 100) + kMac).toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toUpper());
}

QString tokenOf(const QUrl &url)
{
    return QUrlQuery(url).queryItemValue(QStringLiteral("token"));
}

// Push stands for WebSocketContorller, Binding for WebSocketCheckPermission; makeChannel() does
// the mapping.
enum class ChannelKind { Push, Binding };
// What the first attempt after a lost connection meets: a gateway that answers, one that rejects
// the handshake, or a closed port.
enum class Failure { None, Refused, NotListening };

// One connection the gateway accepted.
struct Peer
{
    // A child of the gateway, and not deleted when the connection ends, so it can still be read or
    // aborted afterwards.
    QWebSocket *socket = nullptr;
    QUrl url;
    QStringList texts;
    bool closed = false;
    // Stays -1 until the disconnection is recorded.
    int closeCode = -1;

    // Counts exact matches, so pings() equal to texts.size() means that nothing but pings arrived.
    int pings() const { return texts.count(kPing); }
};

// A device gateway on 127.0.0.1 that records what its peers send and can
// refuse handshakes.
class TestGateway : public QObject
{
public:
    explicit TestGateway(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode)
        : _server(QStringLiteral("test-gateway"), mode)
    {
        // The flag is read anew at each handshake: setting refuse affects the attempts that
        // follow, not connections already open.
        connect(&_server, &QWebSocketServer::originAuthenticationRequired, this,
            [this](QWebSocketCorsAuthenticator *authenticator) { authenticator->setAllowed(!refuse); });
        connect(&_server, &QWebSocketServer::newConnection, this, &TestGateway::accept);
    }

    // Aborts while the Peer records still exist, because the disconnected handlers write to them.
    // Left to QObject, the sockets would be deleted as children after the members, and so the
    // records, are gone.
    ~TestGateway() override
    {
        for (const auto &peer : peers)
            peer->socket->abort();
    }

    // The first call asks for port 0 and the system picks one. The port is kept, so listening
    // again after close() takes the same one and the address in system.ini stays right. False if
    // the port cannot be had.
    bool listen()
    {
        if (!_server.listen(QHostAddress::LocalHost, _port))
            return false;
        _port = _server.serverPort();
        return true;
    }
    // Ends listening, while peers already accepted stay connected: a test that wants the
    // connection lost as well has to abort the peer itself.
    void close() { _server.close(); }
    void setSslConfiguration(const QSslConfiguration &ssl) { _server.setSslConfiguration(ssl); }
    // Meaningful after listen() has succeeded; before that the port is still 0.
    QString address(const QString &scheme) const { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(_port); }

    // Closed peers stay in the list, so its size counts the connections ever accepted and this the
    // ones still open.
    int openPeers() const
    {
        int count = 0;
        for (const auto &peer : peers)
            count += peer->closed ? 0 : 1;
        return count;
    }

    // In the order of acceptance, which is what lets tests take at(0) as the first connection and
    // last() as the newest. Entries are not removed while the gateway lives.
    QList<QSharedPointer<Peer>> peers;
    bool refuse = false;

private:
    void accept()
    {
        // Takes all that is pending, as more than one connection may be waiting by the time the
        // signal is handled.
        while (QWebSocket *socket = _server.nextPendingConnection()) {
            // Moves the socket from the server to the gateway, so it outlives _server and its
            // owner is the object whose destructor aborts it.
            socket->setParent(this);
            auto peer = QSharedPointer<Peer>::create();
            peer->socket = socket;
            peer->url = socket->requestUrl();
            // A plain pointer is enough for the handlers: the list holds the record for as long as
            // the gateway exists. The handlers are connected before control returns to the event
            // loop, so the first frame is not missed.
            Peer *raw = peer.data();
            connect(socket, &QWebSocket::textMessageReceived, this, [raw](const QString &text) { raw->texts << text; });
            connect(socket, &QWebSocket::disconnected, this, [raw] {
                raw->closed = true;
                raw->closeCode = raw->socket->closeCode();
            });
            peers << peer;
        }
    }

    QWebSocketServer _server;
    quint16 _port = 0;
};

} // namespace

// QTest::addColumn and QFETCH carry values in a QVariant, which needs the types declared. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ChannelKind)
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(ReconnectPacing::Step)

class TestWebSocketContorller : public QObject
{
    Q_OBJECT

private:
    // The fields depend on each other from top to bottom: Settings reads files in _dir, and the
    // channel holds a plain pointer to Settings. cleanup() therefore releases the channel first.
    QScopedPointer<QTemporaryDir> _dir;
    QScopedPointer<TestGateway> _gateway;
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<WebSocketChannel> _channel;
    std::atomic<bool> _hasResourceNames { false };

    // The local QSettings writes its changes to the file when it is destroyed on return. Tests
    // also call this while a channel is running, to change the address its next attempt uses.
    void setSystemValue(const QString &key, const QVariant &value)
    {
        QSettings ini(_dir->filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
        ini.setValue(key, value);
    }

    // A channel of the kind on the test settings; its timer does not tick
    // unless the test shortens it.
    void makeChannel(ChannelKind kind)
    {
        // The callback reads the member at the time of the call, so a test can choose the answer
        // after the channel is made.
        if (kind == ChannelKind::Push)
            _channel
                = std::make_unique<WebSocketContorller>(_settings.get(), [this] { return _hasResourceNames.load(); });
        else
            _channel = std::make_unique<WebSocketCheckPermission>(_settings.get());
        _channel->setTickInterval(kNoTickInterval);
    }

    // Unchecked casts: push() is valid after makeChannel(Push), binding() after
    // makeChannel(Binding).
    WebSocketContorller *push() const { return static_cast<WebSocketContorller *>(_channel.get()); }
    WebSocketCheckPermission *binding() const { return static_cast<WebSocketCheckPermission *>(_channel.get()); }

    // Starts the channel and waits until both ends hold the connection.
    bool startAndWaitForPeer()
    {
        // Needs makeChannel() first. The count and the spy are taken before start(), so a quick
        // connection is not missed. Exactly one more peer and one signal are asked for: a second
        // connection in the meantime makes the wait run out after 5 s and return false.
        const int before = _gateway->peers.size();
        QSignalSpy connected(_channel.get(), &WebSocketChannel::connected);
        _channel->start();
        return QTest::qWaitFor([&] { return _gateway->peers.size() == before + 1 && connected.count() == 1; }, 5000);
    }

    // Needs at least one accepted peer. The record stays in place when the list grows, so a
    // reference to it survives later connections, but calling this again may then give another
    // peer.
    Peer &lastPeer() const { return *_gateway->peers.last(); }

    // The connections the gateway accepted from the binding channel (whose
    // URL carries no store).
    int bindingPeers() const
    {
        // The store number -1 tells the binding channel apart: push channels here send the 12 that
        // init() sets.
        int count = 0;
        for (const auto &peer : _gateway->peers)
            count += QUrlQuery(peer->url).queryItemValue(QStringLiteral("enterpriseId")) == QLatin1String("-1") ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<ChannelKind>();
        qRegisterMetaType<Failure>();
        qInstallMessageHandler(captureLog);
        // Replaces the time for all tests of the class; they move it by storing to g_nowSeconds.
        Clock::setSource([] { return QDateTime::fromSecsSinceEpoch(g_nowSeconds.load(), Qt::UTC); });
    }

    // Takes back both process-wide hooks; a null handler restores Qt's own.
    void cleanupTestCase()
    {
        Clock::setSource({});
        qInstallMessageHandler(nullptr);
    }

    // Builds from the bottom up: the folder, then the gateway whose port goes into system.ini,
    // then device.ini, and last the Settings that read both files.
    void init()
    {
        g_nowSeconds = kStartSeconds;
        _hasResourceNames = false;
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        _gateway.reset(new TestGateway);
        QVERIFY(_gateway->listen());
        setSystemValue(QStringLiteral("System/WebSocketServer"), _gateway->address(QStringLiteral("ws")));

        // A device whose new-scheme identifier is stored and whose disk is unchanged.
        auto store
            = QSharedPointer<QSettings>::create(_dir->filePath(QStringLiteral("device.ini")), QSettings::IniFormat);
        store->setValue(QStringLiteral("UUID"), kMac);
        store->setValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("SYS-1"));
        store->sync();
        _settings = std::make_unique<Settings>(_dir->filePath(QStringLiteral("system.ini")), store);
        // The system disk's serial equals the SysPathDiskSN stored above, which makes the disk
        // count as unchanged whatever machine the test runs on. Set before setUseNewMac(), and the
        // result is checked at once because the expected URLs and tokens rest on it.
        _settings->setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("SYS-1"); });
        _settings->setUseNewMac();
        QCOMPARE(_settings->getMac(), kMac);
        // The store and department that the push channel must put in its URL; the binding channel
        // sends -1 for both despite them.
        _settings->setEnterpriseId(12);
        _settings->setDepId(34);

        // Emptied last, so lines logged during the setup are not counted by the test.
        std::lock_guard<std::mutex> locker(g_logMutex);
        g_log.clear();
    }

    void cleanup()
    {
        // Goes first, since it points to the Settings and is connected to the gateway. Whatever it
        // logs on its way out is then part of the check below.
        _channel.reset();
        // Collected before the gateway is released, as the URLs are kept in its peers.
        QStringList tokens;
        for (const auto &peer : _gateway->peers)
            tokens << tokenOf(peer->url);
        _gateway.reset();
        _settings.reset();

        // Whatever happened, the connection token never reached the log.
        const QRegularExpression clearToken(QStringLiteral("token=(?!\\*{8}(&|$))"));
        // The pattern hits any "token=" not followed by exactly eight asterisks and then "&" or
        // the end of the line: "token=********" passes, "token=F9CB" or nine asterisks fail. The
        // inner loop also finds a token's value logged without its name.
        for (const QString &line : logLines()) {
            QVERIFY2(!clearToken.match(line).hasMatch(), qPrintable(line));
            for (const QString &token : tokens)
                QVERIFY2(!line.contains(token), qPrintable(line));
        }
    }

    void connectionUrl_data()
    {
        // An empty word leaves the setting unwritten, so the default word applies.
        QTest::addColumn<ChannelKind>("kind");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("enterpriseId");
        QTest::addColumn<int>("deptId");

        // Tokens computed outside Qt: MD5 of word + "17000000" + identifier.
        QTest::newRow("push channel") << ChannelKind::Push << QString() << "F9CBB3ED7CC502837413801D82E5C165" << 12
                                      << 34;
        // The same token as the push channel's: neither the kind of channel nor the store goes
        // into it. The -1 values are expected although the settings hold 12 and 34.
        QTest::newRow("binding channel") << ChannelKind::Binding << QString() << "F9CBB3ED7CC502837413801D82E5C165"
                                         << -1 << -1;
        QTest::newRow("deployed token word") << ChannelKind::Push << "abcdefg"
                                             << "BF8E64044E476C910B911C71ACB38A89" << 12 << 34;
    }

    void connectionUrl()
    {
        QFETCH(ChannelKind, kind);
        QFETCH(QString, word);
        QFETCH(QString, token);
        QFETCH(int, enterpriseId);
        QFETCH(int, deptId);

        // Written before the channel exists, so its first attempt already uses the word.
        if (!word.isEmpty())
            setSystemValue(QStringLiteral("System/WebSocketTokenWord"), word);
        // Checks the helper, not the channel: tokenWindow() relies on expectedToken() and has no
        // literal tokens of its own.
        QCOMPARE(expectedToken(word.isEmpty() ? kDefaultWord : word, kStartSeconds), token);

        makeChannel(kind);
        QSignalSpy connected(_channel.get(), &WebSocketChannel::connected);
        QVERIFY(startAndWaitForPeer());
        QTRY_COMPARE(connected.count(), 1);

        const QUrl url = lastPeer().url;
        QCOMPARE(url.path(), QStringLiteral("/netty-websocket/connect"));
        const QString query = QStringLiteral("deviceId=%1&deviceType=tonvale&enterpriseId=%2&deptId=%3&token=%4")
                                  .arg(kMac)
                                  .arg(enterpriseId)
                                  .arg(deptId)
                                  .arg(token);
        // Compared as text, so the order of the parameters counts and an additional one would
        // fail.
        QCOMPARE(url.query(), query);

        // Neither the token nor the whole device identifier reaches the log.
        const QString masked
            = QStringLiteral("%1/netty-websocket/connect?deviceId=%2&deviceType=tonvale&enterpriseId=%3"
                             "&deptId=%4&token=********")
                  .arg(_gateway->address(QStringLiteral("ws")), Util::maskId(kMac))
                  .arg(enterpriseId)
                  .arg(deptId);
        // contains() on the list looks for a whole line, so nothing may precede or follow the
        // masked address.
        QVERIFY(logLines().contains(kConnectLine + masked));
    }

    void tokenWindow_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("same");

        // Windows are fixed hundreds of seconds, not 100 s from the first use. 1700000099 and
        // 1700000100 are one second apart but give 17000000 and 17000001, hence different tokens.
        QTest::newRow("same second") << qint64(1700000042) << qint64(1700000042) << true;
        QTest::newRow("start and end of a window") << qint64(1700000000) << qint64(1700000099) << true;
        QTest::newRow("one second across a boundary") << qint64(1700000099) << qint64(1700000100) << false;
        QTest::newRow("100 s apart") << qint64(1700000050) << qint64(1700000150) << false;
    }

    void tokenWindow()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, second);
        QFETCH(bool, same);

        makeChannel(ChannelKind::Binding);
        // Set before the start, because the token is made from the time of the attempt.
        g_nowSeconds = first;
        QVERIFY(startAndWaitForPeer());
        // The old socket has to be gone before the second start, which does nothing while there is
        // one.
        binding()->stop();
        QTRY_VERIFY(lastPeer().closed);

        g_nowSeconds = second;
        QVERIFY(startAndWaitForPeer());

        const QString firstToken = tokenOf(_gateway->peers.at(0)->url);
        const QString secondToken = tokenOf(_gateway->peers.at(1)->url);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(firstToken).hasMatch());
        QCOMPARE(firstToken, expectedToken(kDefaultWord, first));
        QCOMPARE(secondToken, expectedToken(kDefaultWord, second));
        // Checked both ways: equal within a window, and different across its boundary.
        QCOMPARE(firstToken == secondToken, same);
    }

    void pingEveryTick()
    {
        // Pins the interval used outside tests, which the shortened one below would otherwise
        // leave unchecked.
        QCOMPARE(WebSocketChannel::kTickIntervalMs, 20000);
        makeChannel(ChannelKind::Push);
        // Driven by its own timer, at a shortened interval: every tick with a
        // connection pings, and nothing else is sent.
        _channel->setTickInterval(kShortTickMs);
        QVERIFY(startAndWaitForPeer());
        Peer &peer = lastPeer();
        QTRY_VERIFY(peer.texts.size() >= 5);
        // No events are handled between the wait and this line, so both counts describe the same
        // frames.
        QCOMPARE(peer.pings(), peer.texts.size());
        QCOMPARE(peer.texts.first(), kPing);
    }

    void sendTaskInfo_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("playing");
        QTest::addColumn<bool>("isNewTask");
        QTest::addColumn<int>("taskTypeId");
        QTest::addColumn<QString>("taskTypeName");
        QTest::addColumn<bool>("hasResourceNames");
        QTest::addColumn<QString>("expected");

        // Compared as exact text, with the keys in alphabetical order and %1 replaced by the
        // identifier. isNewTask and taskTypeId are numbers, the two status values strings. Shared
        // by two rows, because with a task named it makes no difference whether resources were
        // received.
        const QString withTask = QStringLiteral("{\"kind\":\"tonvale\",\"msg\":{\"isNewTask\":1,\"online_status\":"
                                                "\"1\",\"playing\":\"晨曲 A.mp3\",\"serialnumber\":\"%1\","
                                                "\"task\":\"早间任务\",\"taskTypeId\":3,\"taskTypeName\":\"常规\","
                                                "\"task_status\":\"1\"},\"msgType\":\"6\"}");
        QTest::newRow("task, nothing received before") << "早间任务"
                                                       << "晨曲 A.mp3" << true << 3 << "常规" << false << withTask;
        QTest::newRow("task, resources received") << "早间任务"
                                                  << "晨曲 A.mp3" << true << 3 << "常规" << true << withTask;
        // An empty task gives task_status "2" and a status_reason. The reason depends on
        // hasResourceNames: without resources no task is configured, with them (next row) none is
        // in force.
        QTest::newRow("no task configured")
            << QString() << QString() << false << 0 << QString() << false
            << QStringLiteral("{\"kind\":\"tonvale\",\"msg\":{\"isNewTask\":0,\"online_status\":\"1\",\"playing\":\"\","
                              "\"serialnumber\":\"%1\",\"status_reason\":\"未配置任务\",\"task\":\"\",\"taskTypeId\":0,"
                              "\"taskTypeName\":\"\",\"task_status\":\"2\"},\"msgType\":\"6\"}");
        QTest::newRow("no task in force")
            << QString() << "Song" << false << 5 << "Holiday" << true
            << QStringLiteral(
                   "{\"kind\":\"tonvale\",\"msg\":{\"isNewTask\":0,\"online_status\":\"1\",\"playing\":\"Song\","
                   "\"serialnumber\":\"%1\",\"status_reason\":\"任务不在有效期\",\"task\":\"\",\"taskTypeId\":5,"
                   "\"taskTypeName\":\"Holiday\",\"task_status\":\"2\"},\"msgType\":\"6\"}");
        // Escaped once for C++ and once for JSON: the task a"b\c has to arrive as a\"b\\c. A task
        // is named, so the status is "1" and there is no reason, though isNewTask is false and the
        // type is -1.
        QTest::newRow("characters that need escaping")
            << "a\"b\\c"
            << "line\nbreak" << false << -1 << "tab\there" << false
            << QStringLiteral(
                   "{\"kind\":\"tonvale\",\"msg\":{\"isNewTask\":0,\"online_status\":\"1\","
                   "\"playing\":\"line\\nbreak\",\"serialnumber\":\"%1\",\"task\":\"a\\\"b\\\\c\",\"taskTypeId\":-1,"
                   "\"taskTypeName\":\"tab\\there\",\"task_status\":\"1\"},\"msgType\":\"6\"}");
    }

    void sendTaskInfo()
    {
        QFETCH(QString, task);
        QFETCH(QString, playing);
        QFETCH(bool, isNewTask);
        QFETCH(int, taskTypeId);
        QFETCH(QString, taskTypeName);
        QFETCH(bool, hasResourceNames);
        QFETCH(QString, expected);

        _hasResourceNames = hasResourceNames;
        makeChannel(ChannelKind::Push);
        // Without a connection nothing is sent, and nothing is kept for later.
        push()->sendTaskInfo(QStringLiteral("earlier"), QString(), false, 0, QString());
        QVERIFY(startAndWaitForPeer());

        // The play loop calls from its own thread.
        std::unique_ptr<QThread> caller(
            QThread::create([&] { push()->sendTaskInfo(task, playing, isNewTask, taskTypeId, taskTypeName); }));
        caller->start();
        // Blocks this thread's event loop, so sendTaskInfo() has to return without its help: a
        // call that waited for this thread would use up the 5 s and fail here.
        QVERIFY(caller->wait(5000));

        Peer &peer = lastPeer();
        QTRY_COMPARE(peer.texts.size(), 1);
        // Time for a second frame to show up, such as the "earlier" one sent without a connection.
        // The timer does not fire here, so no ping can get into the list.
        QTest::qWait(kStepWaitMs);
        QCOMPARE(peer.texts, QStringList { expected.arg(kMac) });
    }

    // The tick's rule, tick by tick: ticks since the last attempt decide. A
    // lost connection is reopened at the first tick that follows nine others
    // since the previous attempt (the one that opened it); an attempt that
    // fails at once is followed by the next one ten ticks later.
    void reconnectPacing_data()
    {
        QTest::addColumn<int>("ticksConnected");
        QTest::addColumn<bool>("attemptFails");
        QTest::addColumn<int>("firstAttempt");

        // firstAttempt counts ticks from the loss, starting at 1. Nine ticks must have passed
        // since the last attempt, those spent connected included: after 3 connected ticks six more
        // are waited and the 7th reconnects; after 0 it is the 10th; after 9 or 12 the 1st.
        QTest::newRow("long-lived connection dropped") << 12 << false << 1;
        QTest::newRow("dropped after nine ticks") << 9 << false << 1;
        QTest::newRow("dropped after three ticks") << 3 << false << 7;
        QTest::newRow("dropped before the first tick") << 0 << false << 10;
        QTest::newRow("first attempt fails") << 12 << true << 1;
        QTest::newRow("first attempt after three ticks fails") << 3 << true << 7;
    }

    void reconnectPacing()
    {
        QFETCH(int, ticksConnected);
        QFETCH(bool, attemptFails);
        QFETCH(int, firstAttempt);

        using Step = ReconnectPacing::Step;
        // The rule by itself, without socket or timer, so the exact tick can be checked; the tests
        // of the running channel cannot be that strict.
        ReconnectPacing pacing;
        for (int i = 0; i < ticksConnected; ++i)
            QCOMPARE(pacing.tick(true), Step::Ping);

        // Lost: no socket until an attempt makes one, which a failing
        // attempt loses again before the next tick.
        const int secondAttempt = attemptFails ? firstAttempt + 10 : -1;
        // Twelve ticks beyond the last expected attempt, enough to show one too many. For 3
        // connected ticks and a failing attempt: 1 to 6 wait, 7 reconnects, 8 to 16 wait, 17
        // reconnects, 18 to 29 ping.
        const int lastTick = qMax(firstAttempt, secondAttempt) + 12;
        bool hasSocket = false;
        for (int t = 1; t <= lastTick; ++t) {
            const Step step = pacing.tick(hasSocket);
            const bool attempt = t == firstAttempt || t == secondAttempt;
            QCOMPARE(step, attempt ? Step::Reconnect : hasSocket ? Step::Ping : Step::Wait);
            // A failing first attempt leaves no socket, so the ticks after it must wait again; the
            // second one succeeds.
            if (attempt)
                hasSocket = !(attemptFails && t == firstAttempt);
        }
        QVERIFY(hasSocket);
    }

    void reconnection_data()
    {
        QTest::addColumn<int>("ticksConnected");
        QTest::addColumn<Failure>("failure");

        QTest::newRow("long-lived connection dropped") << 12 << Failure::None;
        QTest::newRow("dropped after three ticks") << 3 << Failure::None;
        QTest::newRow("dropped before the first tick") << 0 << Failure::None;
        QTest::newRow("first attempt refused by the gateway") << 12 << Failure::Refused;
        QTest::newRow("first attempt finds no gateway") << 12 << Failure::NotListening;
    }

    // A lost connection is reopened by the channel's own ticks; an attempt
    // that fails is followed by another one until the gateway answers.
    void reconnection()
    {
        QFETCH(int, ticksConnected);
        QFETCH(Failure, failure);

        makeChannel(ChannelKind::Push);
        QSignalSpy connected(_channel.get(), &WebSocketChannel::connected);
        QSignalSpy disconnected(_channel.get(), &WebSocketChannel::disconnected);
        _channel->setTickInterval(kShortTickMs);
        QVERIFY(startAndWaitForPeer());
        // A ping stands for a tick with a connection, so this is the least number of ticks passed.
        // With 0 it holds at once.
        QTRY_VERIFY(lastPeer().pings() >= ticksConnected);

        // Arranged before the connection is cut, so that the first attempt already meets the
        // failure.
        if (failure == Failure::Refused)
            _gateway->refuse = true;
        if (failure == Failure::NotListening)
            _gateway->close();
        const int attemptsBefore = countLogLines(kConnectLine);
        // Drops the connection without a closing handshake.
        lastPeer().socket->abort();
        QTRY_VERIFY(disconnected.count() >= 1);

        if (failure != Failure::None) {
            QTRY_VERIFY(countLogLines(kConnectLine) > attemptsBefore);
            // The first signal is the lost connection, the second the failed attempt; connected
            // must not have been given again by then.
            QTRY_VERIFY(disconnected.count() >= 2);
            QCOMPARE(connected.count(), 1);
            // The gateway answers again at its old address, so the channel needs no new setting.
            _gateway->refuse = false;
            if (failure == Failure::NotListening)
                QVERIFY(_gateway->listen());
        }
        QTRY_COMPARE(connected.count(), 2);
        QTRY_COMPARE(_gateway->openPeers(), 1);
        // A lower bound, because further attempts may have failed before the gateway was back.
        QVERIFY(countLogLines(kConnectLine) - attemptsBefore >= (failure == Failure::None ? 1 : 2));
        // Connected again, the ticks ping again.
        QTRY_VERIFY(lastPeer().pings() >= 1);
    }

    void retriesAfterAnAddressRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("server"); // %1: the test gateway's port
        QTest::addColumn<QString>("error"); // how the socket reports it

        // The error column is the name logged after "webSocket err:". The gateway does listen on
        // the port in this row, so it is the scheme that keeps the attempt from reaching it.
        QTest::newRow("http scheme") << "http://127.0.0.1:%1"
                                     << "UnsupportedSocketOperationError";
        QTest::newRow("unknown scheme") << "foo://127.0.0.1:%1"
                                        << "UnsupportedSocketOperationError";
        QTest::newRow("address without scheme, invalid") << "127.0.0.1:%1"
                                                         << "ConnectionRefusedError";
        QTest::newRow("port out of range, invalid") << "ws://127.0.0.1:99999"
                                                    << "ConnectionRefusedError";
    }

    // The socket refuses such an address inside open() and never reports a
    // disconnection; the attempt must still end, and the tick must go on
    // trying until the setting is corrected.
    void retriesAfterAnAddressRefusedAtOnce()
    {
        QFETCH(QString, server);
        QFETCH(QString, error);

        const QString gateway = _gateway->address(QStringLiteral("ws"));
        // The row with the port out of range has no place for the gateway's port.
        if (server.contains(QLatin1String("%1")))
            server = server.arg(QUrl(gateway).port());
        setSystemValue(QStringLiteral("System/WebSocketServer"), server);
        makeChannel(ChannelKind::Push);
        QSignalSpy connected(_channel.get(), &WebSocketChannel::connected);
        QSignalSpy disconnected(_channel.get(), &WebSocketChannel::disconnected);
        _channel->start();
        // The first attempt alone, as the timer is still at its long interval. The channel has to
        // report the end itself, since the socket does not.
        QTRY_VERIFY(disconnected.count() >= 1);
        QVERIFY(countLogLines(kConnectLine) >= 1);
        QVERIFY(countLogLines(QStringLiteral("webSocket err:") + error) > 0);

        // The attempt ended with its socket released and the timer running:
        // the ticks make further attempts, which fail the same way.
        _channel->setTickInterval(kShortTickMs);
        QTRY_VERIFY(countLogLines(kConnectLine) >= 3 && disconnected.count() >= 3);
        QCOMPARE(connected.count(), 0);
        QVERIFY(_gateway->peers.isEmpty());

        // Corrected, a later attempt reaches the gateway.
        setSystemValue(QStringLiteral("System/WebSocketServer"), gateway);
        // The running channel picks up the corrected address; it is neither made anew nor started
        // again.
        QTRY_COMPARE(connected.count(), 1);
        QTRY_COMPARE(_gateway->openPeers(), 1);
        // One signal for each failed attempt and none for the successful one: with 5 connect lines
        // there must be 4.
        QCOMPARE(disconnected.count(), countLogLines(kConnectLine) - 1);
    }

    void reconnectsOnItsOwnTimer_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("gateway closes") << false;
        QTest::newRow("connection lost") << true;
    }

    void reconnectsOnItsOwnTimer()
    {
        QFETCH(bool, abort);

        makeChannel(ChannelKind::Push);
        _channel->setTickInterval(20);
        QVERIFY(startAndWaitForPeer());
        // Ten pings: ten ticks since the connection was opened.
        QTRY_VERIFY(lastPeer().pings() >= 10);
        // Either the socket goes without a word, or the gateway says goodbye with a closing
        // handshake; the channel has to come back after both.
        if (abort)
            lastPeer().socket->abort();
        else
            lastPeer().socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        // With at least ten ticks behind it, the channel may reconnect at its first tick without a
        // socket. Exactly two peers: the old and one new.
        QTRY_COMPARE(_gateway->peers.size(), 2);
        QTRY_VERIFY(lastPeer().pings() >= 1);
        QCOMPARE(_gateway->openPeers(), 1);
    }

    void stop_data()
    {
        QTest::addColumn<bool>("connectFirst");
        QTest::newRow("connected") << true;
        QTest::newRow("never started") << false;
    }

    void stop()
    {
        QFETCH(bool, connectFirst);

        makeChannel(ChannelKind::Binding);
        _channel->setTickInterval(kShortTickMs);
        QSignalSpy disconnected(_channel.get(), &WebSocketChannel::disconnected);
        if (connectFirst) {
            // Connected long enough that, with its timer still running and
            // no socket, its next tick would reconnect.
            QVERIFY(startAndWaitForPeer());
            QTRY_VERIFY(lastPeer().pings() > ReconnectPacing::kTicksBetweenAttempts);
        }

        // Also called on a channel that was never started, which must neither connect nor give a
        // signal.
        binding()->stop();
        if (connectFirst) {
            QTRY_VERIFY(lastPeer().closed);
            // The normal code shows that stop() closes with a handshake instead of dropping the
            // connection.
            QCOMPARE(lastPeer().closeCode, int(QWebSocketProtocol::CloseCodeNormal));
        }
        // A push channel on the same tick counts the ticks that pass: the
        // stopped channel's timer is stopped, so it makes no attempt. Its
        // socket was released by the closing step alone: no second release,
        // no signal.
        WebSocketContorller reference(_settings.get(), [] { return false; });
        // Has the same interval as the stopped channel, so five pings here mean about five ticks
        // in which the other would have reconnected.
        reference.setTickInterval(kShortTickMs);
        const int before = _gateway->peers.size();
        reference.start();
        QTRY_COMPARE(_gateway->peers.size(), before + 1);
        Peer &referencePeer = lastPeer();
        QTRY_VERIFY(referencePeer.pings() >= 5);
        // Counts binding connections alone, as the reference channel has a peer of its own at the
        // same gateway.
        QCOMPARE(bindingPeers(), connectFirst ? 1 : 0);
        QCOMPARE(disconnected.count(), 0);

        // A stopped channel starts again: no socket was left behind (start
        // does nothing while there is one).
        QVERIFY(startAndWaitForPeer());
        // One more than before: the restart made a single connection.
        QCOMPARE(bindingPeers(), connectFirst ? 2 : 1);
        QTRY_VERIFY(lastPeer().pings() >= 1);
        // The reference channel's connection and the restarted one.
        QTRY_COMPARE(_gateway->openPeers(), 2);
    }

    void textFramesHandedOnWhole_data()
    {
        QTest::addColumn<ChannelKind>("kind");
        QTest::addColumn<QString>("text");

        // The inner document stays escaped inside msg: the channel passes the frame on as text and
        // does not unpack it.
        QTest::newRow("push message") << ChannelKind::Push
                                      << QStringLiteral("{\"msg\":\"{\\\"taskId\\\":7}\",\"msgType\":\"8221\"}");
        QTest::newRow("binding announcement")
            << ChannelKind::Binding << QStringLiteral("{\"msg\":\"\",\"msgType\":\"8228\"}");
        QTest::newRow("chinese text") << ChannelKind::Push << QStringLiteral("插播任务已下发，请注意");
        // At least 300000 characters, with Chinese text in it; arg() puts the number in both
        // places marked %1.
        QString large;
        for (int i = 0; large.size() < 300000; ++i)
            large += QStringLiteral("{\"id\":%1,\"name\":\"曲目%1\"},").arg(i);
        QTest::newRow("large document") << ChannelKind::Push << large;
        // Even an empty frame has to give a signal.
        QTest::newRow("empty frame") << ChannelKind::Push << QString();
    }

    void textFramesHandedOnWhole()
    {
        QFETCH(ChannelKind, kind);
        QFETCH(QString, text);

        makeChannel(kind);
        QSignalSpy received(_channel.get(), &WebSocketChannel::textMessageReceived);
        QVERIFY(startAndWaitForPeer());
        lastPeer().socket->sendTextMessage(text);
        // Marks the end: with two signals in this order, the first text came once and in one
        // piece, which also makes the empty frame visible.
        lastPeer().socket->sendTextMessage(QStringLiteral("second"));
        QTRY_COMPARE(received.count(), 2);
        QCOMPARE(received.at(0).at(0).toString(), text);
        QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("second"));
    }

    // The gateway's certificate must chain to a root the system trusts; a
    // self-signed one is refused.
    void wssRefusesUntrustedCertificate()
    {
        QFile certFile(QStringLiteral(TONVALE_TEST_DATA_DIR "/selfsigned.crt"));
        QFile keyFile(QStringLiteral(TONVALE_TEST_DATA_DIR "/selfsigned.key"));
        QVERIFY(certFile.open(QIODevice::ReadOnly));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
        ssl.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem));
        // Concerns the gateway's side, which asks for no client certificate. The refusal must
        // therefore come from the channel.
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);

        // Replaces the plain gateway from init(). The new one gets a port of its own, so the
        // address has to be written again, this time with wss.
        _gateway.reset(new TestGateway(QWebSocketServer::SecureMode));
        _gateway->setSslConfiguration(ssl);
        QVERIFY(_gateway->listen());
        setSystemValue(QStringLiteral("System/WebSocketServer"), _gateway->address(QStringLiteral("wss")));

        makeChannel(ChannelKind::Push);
        QSignalSpy connected(_channel.get(), &WebSocketChannel::connected);
        QSignalSpy disconnected(_channel.get(), &WebSocketChannel::disconnected);
        _channel->start();
        // The timer does not fire during the test, so there is one attempt and one signal.
        QTRY_COMPARE(disconnected.count(), 1);
        QCOMPARE(connected.count(), 0);
        QVERIFY(_gateway->peers.isEmpty());
        // Both lines are wanted: the certificate error itself and the failed handshake it leads
        // to.
        QVERIFY(countLogLines(QStringLiteral("webSocket sslError:")) > 0);
        QVERIFY(countLogLines(QStringLiteral("webSocket err:SslHandshakeFailedError")) > 0);
    }
};

QTEST_GUILESS_MAIN(TestWebSocketContorller)
#include "tst_websocketcontorller.moc"
