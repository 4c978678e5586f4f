// End to end: a bound, playing player (test build) fed hostile platform input,
// row by row: answers of 1.5 GiB to each of its queries, a push far over the
// message bound, documents nested 100 000 deep as pushes and as the answers
// to its queries, one future-dated document pushed 10 000 times, a document
// naming 100 000 resources and an https answer redirected to http. Each is
// refused (its warning in the log), the same player plays on, and its
// resident memory stays within 100 MB of what it was before the row; through
// the answers of 1.5 GiB its peak memory stays under 300 MB. Then the whole log of the session is checked for the
// device identifier and for control characters that came from the network.
//
// The player talks to a hostile front this test runs: an https server that
// passes every query on to the demo platform unless a row answers it, and a
// WebSocket server in place of the platform's gateway, whose pushes the test
// writes itself.
//
// The cases are steps of one player run and depend on their order.
#include "../DownloadContorller/testpki.h"
#include "e2esupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {
using E2e::readFile;
using E2e::waitFor;

const char kTaskPath[] = "/malvero-marketing/marketingFeign/getTaskTimeList";
const char kConfigPath[] = "/api/boss/marketing/equipmentpush/v2/querytonvaleconfig";
const char kUnbindPath[] = "/malvero-marketing/marketingNoToken/clientDeleteTonvale";
const char kLegacyPath[] = "/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew";
const char kReportPath[] = "/malvero-marketing/marketingFeign/sendMsgCallback";
// An answer far over what the player reads of one.
const uint64_t kHugeAnswerBytes = 1536ULL * 1024 * 1024;
// The most the player's peak memory may be (in kB) while it refuses one: 300 MB. A sanitizer build keeps freed memory
// aside (ASan's quarantine) or adds shadow memory for what is used (TSan), so there the bound is 1 GiB: still below
// what a whole answer of 1.5 GiB would take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const qint64 kPeakAllowanceKb = 1024 * 1024;
#else
const qint64 kPeakAllowanceKb = 300 * 1024;
#endif
// What a row may cost the player at most, in kB of resident memory.
const qint64 kRssAllowanceKb = 100 * 1024;
// A line the network could try to forge into the log.
const char kForged[] = "\n[2026-01-01 00:00:00.000] fake.cpp:1 [info] forged";

// Text nested depth levels deep: [[[...]]].
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

QString pushFrame(const QString &type, const QString &msg)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { "msgType", type }, { "msg", msg } }).toJson(QJsonDocument::Compact));
}

// The platform's HTTP side as the player sees it: https on 127.0.0.1 (a
// certificate of the test's own authority, which the player trusts through
// SSL_CERT_FILE), passing each request on to the demo platform unless an
// answer is set for its path. Requests are answered on the server's threads.
class HostileFront final
{
public:
    struct Answer
    {
        int status = 200;
        std::string body;
        std::string location;
        // When not 0: the body is the text above followed by 'x' up to this
        // many bytes, made piece by piece as it is sent (never held whole),
        // chunked or with its Content-Length. Sending stops when the player
        // goes away.
        uint64_t streamBytes = 0;
        bool chunked = false;
    };

    HostileFront(const TestPki &pki, int upstreamPort)
        : _server(QFile::encodeName(pki.serverCert).constData(), QFile::encodeName(pki.serverKey).constData())
        , _upstreamPort(upstreamPort)
    {
        const auto handler = [this](const httplib::Request &req, httplib::Response &res) { answer(req, res); };
        _server.Get(".*", handler);
        _server.Post(".*", handler);
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port > 0)
            _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~HostileFront()
    {
        _server.stop();
        if (_thread.joinable())
            _thread.join();
    }
    bool valid() const { return _server.is_valid() && _port > 0; }
    int port() const { return _port; }

    void setAnswer(const std::string &path, Answer answer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _answers[path] = std::move(answer);
    }
    void clearAnswers()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _answers.clear();
    }
    // How often a set answer was given on path.
    int served(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _served[path];
    }
    // Bytes of streamed answers sent so far.
    uint64_t streamed() const { return _streamed.load(); }

private:
    void answer(const httplib::Request &req, httplib::Response &res)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const auto it = _answers.find(req.path);
            if (it != _answers.end()) {
                ++_served[req.path];
                res.status = it->second.status;
                if (!it->second.location.empty())
                    res.set_header("Location", it->second.location);
                if (it->second.streamBytes > 0)
                    stream(it->second, res);
                else
                    res.set_content(it->second.body, "application/json; charset=utf-8");
                return;
            }
        }
        httplib::Client upstream("127.0.0.1", _upstreamPort);
        upstream.set_read_timeout(10, 0);
        const std::string type = req.get_header_value("Content-Type");
        const httplib::Result result = req.method == "POST"
            ? upstream.Post(req.target.c_str(), req.body, type.empty() ? "text/plain" : type.c_str())
            : upstream.Get(req.target.c_str());
        if (!result) {
            res.status = 502;
            return;
        }
        res.status = result->status;
        res.set_content(result->body, result->get_header_value("Content-Type").c_str());
    }

    // Runs on the server's thread after the handler, without the lock.
    void stream(const Answer &answer, httplib::Response &res)
    {
        const auto piece
            = [this, prefix = answer.body, total = answer.streamBytes](size_t offset, httplib::DataSink &sink) {
                  static const std::string filler(64 * 1024, 'x');
                  const char *data = filler.data();
                  size_t length = static_cast<size_t>(std::min<uint64_t>(filler.size(), total - offset));
                  if (offset < prefix.size()) {
                      data = prefix.data() + offset;
                      length = std::min(length, prefix.size() - offset);
                  }
                  if (!sink.write(data, length))
                      return false; // the player has gone
                  _streamed += length;
                  return true;
              };
        if (answer.chunked) {
            res.set_chunked_content_provider("application/json; charset=utf-8",
                [piece, total = answer.streamBytes](size_t offset, httplib::DataSink &sink) {
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    return piece(offset, sink);
                });
        } else {
            res.set_content_provider(static_cast<size_t>(answer.streamBytes), "application/json; charset=utf-8",
                [piece](size_t offset, size_t, httplib::DataSink &sink) { return piece(offset, sink); });
        }
    }

    httplib::SSLServer _server;
    const int _upstreamPort;
    int _port = -1;
    std::thread _thread;
    std::mutex _mutex;
    std::map<std::string, Answer> _answers;
    std::map<std::string, int> _served;
    std::atomic<uint64_t> _streamed { 0 };
};

// The device gateway as the player sees it: accepts every channel and sends
// what a row pushes. Lives on the test's thread; its sockets work while the
// test waits (E2e::waitFor runs the events).
class HostileGateway final : public QObject
{
public:
    HostileGateway()
        : _server(QStringLiteral("hostile-gateway"), QWebSocketServer::NonSecureMode)
    {
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = _server.nextPendingConnection()) {
                ++_connections;
                _sockets.append(socket);
                connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                socket->setParent(this);
            }
        });
    }
    bool listen() { return _server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(_server.serverPort()); }
    // Channels opened so far.
    int connections() const { return _connections; }
    // Open channels: push channels, or the binding channel (store ids -1).
    int open(bool binding = false)
    {
        int n = 0;
        for (const QPointer<QWebSocket> &socket : _sockets) {
            if (socket && socket->state() == QAbstractSocket::ConnectedState
                && socket->requestUrl().query().contains(QLatin1String("enterpriseId=-1")) == binding)
                ++n;
        }
        return n;
    }
    int push(const QString &text)
    {
        int sent = 0;
        for (const QPointer<QWebSocket> &socket : _sockets) {
            if (socket && socket->state() == QAbstractSocket::ConnectedState && socket->sendTextMessage(text) > 0)
                ++sent;
        }
        return sent;
    }
    // Closes every channel, as a gateway going away does: the player opens
    // it again on its tick and then asks for its tasks.
    void closeAll()
    {
        for (const QPointer<QWebSocket> &socket : _sockets) {
            if (socket)
                socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("going away"));
        }
    }

private:
    QWebSocketServer _server;
    QList<QPointer<QWebSocket>> _sockets;
    int _connections = 0;
};

enum class Row {
    HugeDayAnswer,
    HugeConfigurationAnswer,
    HugeReportAnswer,
    HugeLegacyAnswer,
    HugePush,
    DeepPush,
    DeepPushedDocument,
    DeepTaskAnswer,
    DeepConfigurationAnswer,
    RepeatedFutureDocument,
    ManyResources,
    ManyResourcesPushed,
    HttpsToHttpRedirect,
    SongRedirect,
    DeepUnbindAnswer,
    HugeUnbindAnswer,
};
} // namespace

Q_DECLARE_METATYPE(Row)

class TestEndToEndHostile : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _platform;
    QProcess _player;
    QString _httpUrl;
    QString _deviceId;
    TestPki _pki;
    std::unique_ptr<HostileFront> _front;
    std::unique_ptr<HostileGateway> _gateway;
    std::unique_ptr<E2e::LauncherStandIn> _launcher;
    E2e::AdminApi _admin;
    qint64 _pid = 0;
    QElapsedTimer _elapsed;

    // The whole log, the files it rotated into first (10 MiB each; the
    // 10 000 pushes fill more than one). Offsets into it stay valid as long as
    // no file is dropped.
    QByteArray log() const
    {
        QByteArray all;
        for (int i = 5; i >= 1; --i)
            all += readFile(QStringLiteral("%1/logs/log.%2.txt").arg(_prog).arg(i));
        return all + readFile(_prog + "/logs/log.txt");
    }
    int logMark() const { return log().size(); }
    QString logFrom(int mark) const { return QString::fromUtf8(log().mid(mark)); }
    // The player is the one started here, alive, and none other started.
    bool samePlayer() const
    {
        return _player.state() == QProcess::Running && _player.processId() == _pid
            && log().count("Tonvale start, version") == 1 && ::kill(pid_t(_pid), 0) == 0;
    }
    QString audioFile() const { return _dir.filePath("audio.raw"); }
    qint64 audioSize() const { return QFileInfo(audioFile()).size(); }
    int songsFrom(int mark) const { return logFrom(mark).count("current play :"); }

    // The player's resident memory in kB; 0 when it is gone.
    qint64 rssKb() const
    {
        static const QRegularExpression line(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
        const QString status = QString::fromLatin1(readFile(QStringLiteral("/proc/%1/status").arg(_pid)));
        return line.match(status).captured(1).toLongLong();
    }

    // The player's peak resident memory in kB (VmHWM) since it was last
    // reset; 0 when it is gone.
    qint64 peakKb() const
    {
        static const QRegularExpression line(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
        const QString status = QString::fromLatin1(readFile(QStringLiteral("/proc/%1/status").arg(_pid)));
        return line.match(status).captured(1).toLongLong();
    }
    // Sets the player's peak memory to what it has resident now.
    bool resetPeak() const
    {
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(_pid));
        return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    }

    // Whether the player wrote music (not silence, nothing broken) after the
    // audio file had from bytes: a second and a half of it at least (32-bit
    // float stereo at 44.1 kHz).
    bool musicSince(qint64 from) const
    {
        QFile file(audioFile());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from - from % 4))
            return false;
        const QByteArray bytes = file.readAll();
        const int count = bytes.size() / 4;
        const float *samples = reinterpret_cast<const float *>(bytes.constData());
        float peak = 0;
        for (int i = 0; i < count; ++i) {
            if (!std::isfinite(samples[i]))
                return false;
            peak = std::max(peak, std::fabs(samples[i]));
        }
        return count > 3 * 44100 && peak > 0.05f;
    }

    // The day document the demo platform holds for the device on date.
    QJsonObject dayDocument(const QDate &date)
    {
        const QString query = QStringLiteral("%1?mac=%2&dateStr=%3")
                                  .arg(kTaskPath, _deviceId, date.toString(QStringLiteral("yyyy-MM-dd")));
        int status = 0;
        const QJsonObject answer = _admin.request(query, nullptr, &status).object();
        if (status != 200)
            qWarning().noquote() << "day query" << query << "answered" << status << QJsonDocument(answer).toJson();
        return answer.value("data").toObject();
    }

    // The day query's answer carrying document.
    static std::string dayAnswer(const QJsonObject &document)
    {
        const QJsonObject answer { { "isError", false }, { "code", "0" }, { "result", "SUCCESS" },
            { "data", document } };
        return QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
    }

    // Today's document with one more song in its first task, at url.
    std::string answerWithSongAt(const QString &url)
    {
        QJsonObject document = dayDocument(QDate::currentDate());
        QJsonArray tasks = document.value("tonvaleTaskTimeDtoList").toArray();
        if (tasks.isEmpty())
            return std::string();
        QJsonObject task = tasks.first().toObject();
        QJsonArray resources = task.value("taskResourceDtoList").toArray();
        QJsonObject song = resources.first().toObject();
        song["resourceId"] = 7001;
        song["resourcesName"] = "Redirected";
        song["resourcesUrl"] = url;
        resources.append(song);
        task["taskResourceDtoList"] = resources;
        tasks[0] = task;
        document["tonvaleTaskTimeDtoList"] = tasks;
        return dayAnswer(document);
    }

    // An answer of 1.5 GiB that starts as the platform's answers do, chunked
    // or with its Content-Length.
    static HostileFront::Answer hugeAnswer(bool chunked)
    {
        HostileFront::Answer answer;
        answer.body = "{\"isError\":false,\"code\":\"0\",\"result\":\"SUCCESS\",\"data\":{\"pad\":\"";
        answer.streamBytes = kHugeAnswerBytes;
        answer.chunked = chunked;
        return answer;
    }

    // Pushes an insert task of today's first song, from now on for five
    // minutes; it plays at once and is reported once played.
    void pushInsertTask(const QString &name)
    {
        const QJsonObject resource = dayDocument(QDate::currentDate())
                                         .value("tonvaleTaskTimeDtoList")
                                         .toArray()
                                         .first()
                                         .toObject()
                                         .value("taskResourceDtoList")
                                         .toArray()
                                         .first()
                                         .toObject();
        QVERIFY(!resource.isEmpty());
        const QTime now = QTime::currentTime();
        const QJsonObject task { { "taskNames", name }, { "taskTypeName", "Promotion" }, { "taskTypeId", 3 },
            { "randomFlag", 0 }, { "loopFlag", 0 }, { "startTime", now.toString("HH:mm") },
            { "endTime", now.addSecs(300).toString("HH:mm") }, { "loopResourceDtoList", QJsonArray() },
            { "taskResourceDtoList", QJsonArray { resource } } };
        QCOMPARE(
            _gateway->push(pushFrame("9004", QString::fromUtf8(QJsonDocument(task).toJson(QJsonDocument::Compact)))),
            1);
    }

    // A pushed day document without tasks takes the player to the legacy
    // flow: it asks the legacy query, whose answer (the demo platform's)
    // then plays and is cached.
    void enterLegacyFlow()
    {
        const int mark = logMark();
        QJsonObject document = dayDocument(QDate::currentDate());
        QVERIFY(!document.isEmpty());
        document["tonvaleTaskTimeDtoList"] = QJsonArray();
        QCOMPARE(_gateway->push(
                     pushFrame("9001", QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)))),
            1);
        QVERIFY2(waitFor([&] { return logFrom(mark).contains("CheckPermission http success"); }, 30000),
            qPrintable(logFrom(mark).right(3000)));
        QVERIFY(waitFor([&] { return QFile::exists(_prog + "/task.json"); }, 10000));
        QVERIFY2(waitFor([&] { return songsFrom(mark) >= 1; }, 30000), qPrintable(logFrom(mark).right(3000)));
    }

    // Today's document with its first task naming count resources (its
    // first one under new ids, with nothing but the id: 100 000 whole ones
    // would pass the bound of an answer's size and be refused before they
    // are counted), as the day query's answer.
    std::string manyResourcesAnswer(int count)
    {
        QJsonObject document = dayDocument(QDate::currentDate());
        QJsonArray tasks = document.value("tonvaleTaskTimeDtoList").toArray();
        if (tasks.isEmpty())
            return std::string();
        QJsonObject task = tasks.first().toObject();
        QJsonArray resources;
        // The insert list's resources count too.
        const int named = count - task.value("loopResourceDtoList").toArray().size();
        for (int i = 0; i < named; ++i)
            resources.append(QJsonObject { { "resourceId", 100000 + i } });
        task["taskResourceDtoList"] = resources;
        tasks[0] = task;
        document["tonvaleTaskTimeDtoList"] = tasks;
        return dayAnswer(document);
    }

private slots:
    void initTestCase()
    {
        _elapsed.start();
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        _prog = E2e::makeProgramFolder(_dir.path());
        QVERIFY(!_prog.isEmpty());
        // No watchdog: the player must live through every row itself, and a
        // launcher it started would outlive the test.
        QVERIFY(QFile::remove(_prog + "/Tonvale_Launcher"));

        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech" },
                     _dir.filePath("platform.txt"), &_httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(_httpUrl);
        QVERIFY(waitFor([&] { return _admin.get("/admin/api/scenario").contains("stores"); }, 30000));

        QVERIFY(makeTestPki(_dir.path(), "front", &_pki));
        _front = std::make_unique<HostileFront>(_pki, QUrl(_httpUrl).port());
        QVERIFY(_front->valid());
        _gateway = std::make_unique<HostileGateway>();
        QVERIFY(_gateway->listen());
        E2e::pointPlayerAt(_prog, QStringLiteral("https://127.0.0.1:%1").arg(_front->port()), _gateway->url());

        _launcher = std::make_unique<E2e::LauncherStandIn>(_prog, _dir.filePath("xdg"));
        QVERIFY2(_launcher->error().isEmpty(), qPrintable(_launcher->error()));
        QProcessEnvironment env = E2e::playerEnvironment(_dir.path());
        env.insert("SSL_CERT_FILE", _pki.caCert);
        env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
        env.insert("TONVALE_TEST_STATUS_TICK_MS", "1000");
        env.insert("TONVALE_TEST_CHANNEL_TICK_MS", "200");
        _player.setProcessEnvironment(env);
        _player.setProcessChannelMode(QProcess::MergedChannels);
        _player.setStandardOutputFile(_dir.filePath("player-output.txt"));
        _player.start(_prog + "/Tonvale", QStringList());
        QVERIFY(_player.waitForStarted());
        _pid = _player.processId();
    }

    void cleanupTestCase()
    {
        if (_player.state() != QProcess::NotRunning) {
            E2e::sendToPlayer(_prog, _dir.filePath("xdg"), "{\"message\":\"tray-exit\"}");
            if (!_player.waitForFinished(10000)) {
                _player.kill();
                _player.waitForFinished();
            }
        }
        _front.reset();
        _gateway.reset();
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
        _launcher.reset();
        qInfo() << "whole test:" << _elapsed.elapsed() / 1000.0 << "s";
    }

    // The unknown device makes its identifier and opens the binding channel;
    // bound on the platform and told so on that channel, it fetches the
    // store's songs over https, caches the document and plays.
    void boundAndPlaying()
    {
        QVERIFY2(waitFor([&] { return logFrom(0).contains("device not registered, register page shown"); }, 30000),
            qPrintable(logFrom(0).right(3000)));
        _deviceId = E2e::newDeviceId(logFrom(0), _dir.filePath("device.ini"));
        QVERIFY2(!_deviceId.isEmpty(), qPrintable(logFrom(0).left(3000)));
        QVERIFY(waitFor([&] { return _gateway->open(true) >= 1; }, 20000));
        int status = 0;
        _admin.post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
        QCOMPARE(status, 200);
        QCOMPARE(_gateway->push(pushFrame("8228", QString())), 1);
        QVERIFY2(waitFor([&] { return songsFrom(0) >= 1; }, 60000), qPrintable(logFrom(0).right(3000)));
        QVERIFY(waitFor([&] { return QFile::exists(_prog + "/task_new.json"); }, 10000));
        QVERIFY(waitFor([&] { return _gateway->open() >= 1; }, 20000));
        QVERIFY(waitFor([&] { return musicSince(0); }, 20000));
        QCOMPARE(E2e::playerPid(logFrom(0)), _pid);
        QVERIFY(samePlayer());
    }

    void hostileInputIsRefused_data()
    {
        QTest::addColumn<Row>("row");
        // What the log says once the input has been dealt with.
        QTest::addColumn<QStringList>("logged");
        // First, while the peak memory tells of nothing else.
        const QString refused = QStringLiteral("http answer refused,more than 11288576 bytes: ");
        QTest::newRow("day document answer of 1.5 GiB, chunked")
            << Row::HugeDayAnswer << QStringList { refused + "GET /malvero-marketing/marketingFeign/getTaskTimeList" };
        QTest::newRow("configuration answer of 1.5 GiB, Content-Length")
            << Row::HugeConfigurationAnswer
            << QStringList { refused + "POST /api/boss/marketing/equipmentpush/v2/querytonvaleconfig" };
        QTest::newRow("play report answer of 1.5 GiB, chunked")
            << Row::HugeReportAnswer
            << QStringList { refused + "POST /malvero-marketing/marketingFeign/sendMsgCallback" };
        QTest::newRow("legacy document answer of 1.5 GiB, chunked")
            << Row::HugeLegacyAnswer
            << QStringList { refused + "POST /api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew" };
        QTest::newRow("push of 64 MiB") << Row::HugePush
                                        << QStringList { "push message refused,larger than 4194304 bytes" };
        QTest::newRow("push nested 100 000 deep")
            << Row::DeepPush << QStringList { "push message refused,nested deeper than 64 levels,size: 200000" };
        QTest::newRow("pushed document nested 100 000 deep")
            << Row::DeepPushedDocument
            << QStringList { "解析数据不是json", "task document refused,nested deeper than 64 levels,size: 200000" };
        QTest::newRow("task document answer nested 100 000 deep")
            << Row::DeepTaskAnswer
            << QStringList { "getTaskTimeList answer refused,nested deeper than 64 levels,size: 200000" };
        // The configuration answer is never read: nothing to refuse.
        QTest::newRow("configuration answer nested 100 000 deep")
            << Row::DeepConfigurationAnswer << QStringList { "Querytonvaleconfig http success" };
        QTest::newRow("10 000 pushes of one future-dated document") << Row::RepeatedFutureDocument << QStringList();
        QTest::newRow("task document answer naming 100 000 resources")
            << Row::ManyResources << QStringList { "getTaskTimeList answer refused, 100000 resources,more than 10000" };
        QTest::newRow("pushed document naming 100 000 resources")
            << Row::ManyResourcesPushed << QStringList { "task document refused, 100000 resources,more than 10000" };
        QTest::newRow("https task query redirected to http")
            << Row::HttpsToHttpRedirect << QStringList { "http redirect refused,https to http: http://127.0.0.1:" };
        QTest::newRow("https song URL redirected to http")
            << Row::SongRedirect << QStringList { "download redirect refused,https to http: http://127.0.0.1:" };
        // Last the unbinding: its dialog stays open after a failed
        // unbinding, and this row's refusal closes the connection, so the
        // row after it sends on a new one.
        QTest::newRow("unbinding answer of 1.5 GiB, Content-Length")
            << Row::HugeUnbindAnswer
            << QStringList { refused + "POST /malvero-marketing/marketingNoToken/clientDeleteTonvale",
                   "unbind result: 4" };
        QTest::newRow("unbinding answer nested 100 000 deep")
            << Row::DeepUnbindAnswer
            << QStringList { "ClientDeleteTonvale answer refused,nested deeper than 64 levels,size: 200000",
                   "unbind result: 4" };
    }

    void hostileInputIsRefused()
    {
        QFETCH(Row, row);
        QFETCH(QStringList, logged);
        QVERIFY(samePlayer());
        const qint64 before = rssKb();
        QVERIFY(before > 0);
        QVERIFY(resetPeak());
        const int mark = logMark();
        const int connections = _gateway->connections();
        const std::string deep = nested(100000).toStdString();
        QElapsedTimer timer;
        timer.start();

        // The huge answers: where, and how often at least the player asks
        // (and is refused) before the row ends: each refusal is a failed
        // request, asked again as after any failure (the unbinding only
        // once, as staff asked once).
        const char *hugePath = nullptr;
        int refusals = 2;
        switch (row) {
        case Row::HugeDayAnswer:
            hugePath = kTaskPath;
            _front->setAnswer(kTaskPath, hugeAnswer(true));
            _gateway->closeAll();
            break;
        case Row::HugeConfigurationAnswer:
            hugePath = kConfigPath;
            _front->setAnswer(kConfigPath, hugeAnswer(false));
            QCOMPARE(
                _gateway->push(pushFrame("8227", "{\"url\":\"http://127.0.0.1:1/setup.run\",\"version\":\"0.0.1\"}")),
                1);
            break;
        case Row::HugeReportAnswer:
            hugePath = kReportPath;
            _front->setAnswer(kReportPath, hugeAnswer(true));
            pushInsertTask(QStringLiteral("Huge report"));
            break;
        case Row::HugeLegacyAnswer:
            hugePath = kLegacyPath;
            enterLegacyFlow();
            _front->setAnswer(kLegacyPath, hugeAnswer(true));
            // Back on its channel, the player asks for its tasks again: in
            // the legacy flow, the legacy document.
            _gateway->closeAll();
            break;
        case Row::HugeUnbindAnswer:
            hugePath = kUnbindPath;
            refusals = 1;
            _front->setAnswer(kUnbindPath, hugeAnswer(false));
            QVERIFY(E2e::sendToPlayer(
                _prog, _dir.filePath("xdg"), "{\"message\":\"unbind\",\"user\":\"e2e\",\"password\":\"e2e-pass\"}"));
            break;
        case Row::HugePush: {
            QString text = QStringLiteral("{\"msgType\":\"9001\",\"msg\":\"");
            text += QString(64 * 1024 * 1024, QLatin1Char('x'));
            text += QStringLiteral("\"}");
            QCOMPARE(_gateway->push(text), 1);
            break;
        }
        case Row::DeepPush:
            QCOMPARE(_gateway->push(QString::fromLatin1(nested(100000))), 1);
            break;
        case Row::DeepPushedDocument:
            QCOMPARE(_gateway->push(pushFrame("9001", QString::fromLatin1(nested(100000)))), 1);
            break;
        case Row::DeepTaskAnswer:
            _front->setAnswer(kTaskPath, { 200, deep, {} });
            _gateway->closeAll();
            break;
        case Row::DeepConfigurationAnswer:
            _front->setAnswer(kConfigPath, { 200, deep, {} });
            QCOMPARE(
                _gateway->push(pushFrame("8227", "{\"url\":\"http://127.0.0.1:1/setup.run\",\"version\":\"0.0.1\"}")),
                1);
            QVERIFY(waitFor([&] { return _front->served(kConfigPath) >= 1; }, 20000));
            break;
        case Row::RepeatedFutureDocument: {
            const QDate tomorrow = QDate::currentDate().addDays(1);
            const QJsonObject document = dayDocument(tomorrow);
            QCOMPARE(document.value("dateStr").toString(), tomorrow.toString("yyyy-MM-dd"));
            QVERIFY(!document.value("tonvaleTaskTimeDtoList").toArray().isEmpty());
            const QString frame
                = pushFrame("9001", QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
            for (int i = 0; i < 10000; ++i)
                QCOMPARE(_gateway->push(frame), 1);
            // Every one of them reached the parser.
            QVERIFY2(waitFor([&] { return logFrom(mark).count("parseNewPlayTask") >= 10000; }, 60000),
                qPrintable(QString::number(logFrom(mark).count("parseNewPlayTask"))));
            break;
        }
        case Row::ManyResources:
            _front->setAnswer(kTaskPath, { 200, manyResourcesAnswer(100000), {} });
            _gateway->closeAll();
            break;
        case Row::ManyResourcesPushed: {
            // Empty entries: a document of real ones would not fit the push
            // bound.
            QJsonObject document = dayDocument(QDate::currentDate());
            QJsonArray tasks = document.value("tonvaleTaskTimeDtoList").toArray();
            QVERIFY(!tasks.isEmpty());
            QJsonObject task = tasks.first().toObject();
            QJsonArray resources;
            for (int i = 0; i < 100000 - task.value("loopResourceDtoList").toArray().size(); ++i)
                resources.append(QJsonObject());
            task["taskResourceDtoList"] = resources;
            tasks[0] = task;
            document["tonvaleTaskTimeDtoList"] = tasks;
            QCOMPARE(_gateway->push(
                         pushFrame("9001", QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)))),
                1);
            break;
        }
        case Row::HttpsToHttpRedirect:
            _front->setAnswer(kTaskPath, { 302, {}, _httpUrl.toStdString() + kTaskPath });
            _gateway->closeAll();
            break;
        case Row::SongRedirect:
            _front->setAnswer("/media/redirected.mp3", { 302, {}, _httpUrl.toStdString() + "/media/5001.wav" });
            _front->setAnswer(kTaskPath,
                { 200,
                    answerWithSongAt(QStringLiteral("https://127.0.0.1:%1/media/redirected.mp3").arg(_front->port())),
                    {} });
            _gateway->closeAll();
            break;
        case Row::DeepUnbindAnswer:
            _front->setAnswer(kUnbindPath, { 200, deep, {} });
            QVERIFY(E2e::sendToPlayer(
                _prog, _dir.filePath("xdg"), "{\"message\":\"unbind\",\"user\":\"e2e\",\"password\":\"e2e-pass\"}"));
            break;
        }

        for (const QString &text : logged)
            QVERIFY2(waitFor([&] { return logFrom(mark).contains(text); }, 30000),
                qPrintable(text + "\n---\n" + logFrom(mark).right(3000)));
        if (hugePath) {
            QVERIFY2(waitFor([&] { return _front->served(hugePath) >= refusals; }, 30000),
                qPrintable(QString::number(_front->served(hugePath))));
            QVERIFY2(waitFor([&] { return logFrom(mark).count(logged.first()) >= refusals; }, 30000),
                qPrintable(logFrom(mark).right(3000)));
        }
        _front->clearAnswers();
        const qint64 fedMs = timer.elapsed();
        if (row == Row::HugeLegacyAnswer) {
            // A new document pushed: back to the new flow for the rows after.
            const int back = logMark();
            QCOMPARE(_gateway->push(pushFrame("9001", QString())), 1);
            QVERIFY2(waitFor([&] { return logFrom(back).contains("parseNewPlayTask"); }, 30000),
                qPrintable(logFrom(back).right(3000)));
        }

        // Plays on: the same player, its push channel open again (the tick
        // reopens a channel the player or the gateway closed), a new song
        // started and music written since.
        const int after = logMark();
        const qint64 audio = audioSize();
        QVERIFY(waitFor([&] { return _gateway->open() >= 1; }, 20000));
        if (row == Row::HugePush)
            QVERIFY(_gateway->connections() > connections);
        QVERIFY2(waitFor([&] { return songsFrom(after) >= 1; }, 30000), qPrintable(logFrom(after).right(3000)));
        QVERIFY(waitFor([&] { return musicSince(audio); }, 20000));
        QVERIFY(samePlayer());
        if (row == Row::DeepUnbindAnswer || row == Row::HugeUnbindAnswer)
            QVERIFY(_admin.get("/admin/api/devices/" + _deviceId).value("bound").toBool());

        const qint64 rss = rssKb();
        const qint64 peak = peakKb();
        qInfo().noquote() << QStringLiteral(
            "%1: VmRSS before %2 kB, after %3 kB (%4 kB), VmHWM %5 kB; fed and refused in %6 ms; %7 bytes streamed")
                                 .arg(QString::fromLatin1(QTest::currentDataTag()))
                                 .arg(before)
                                 .arg(rss)
                                 .arg(rss - before)
                                 .arg(peak)
                                 .arg(fedMs)
                                 .arg(_front->streamed());
        QVERIFY2(rss - before <= kRssAllowanceKb, qPrintable(QString::number(rss - before)));
        if (hugePath)
            QVERIFY2(peak > 0 && peak < kPeakAllowanceKb, qPrintable(QString::number(peak)));
    }

    // Text from the network with newlines and other control characters goes
    // into the log escaped: no line of it stands as a log line of its own, no
    // control character of it reaches the file. And in the whole session's
    // log the device identifier appears only masked.
    void logHoldsNoSecretAndNoForgedLine()
    {
        const QJsonObject today = dayDocument(QDate::currentDate());
        const QJsonObject resource = today.value("tonvaleTaskTimeDtoList")
                                         .toArray()
                                         .first()
                                         .toObject()
                                         .value("taskResourceDtoList")
                                         .toArray()
                                         .first()
                                         .toObject();
        const QString forged = QString::fromLatin1(kForged);
        // Also the C1 control NEL and the line separator, which end a line for
        // some readers of the log.
        const QString controls = QStringLiteral("\r\t\x1b[31m\x07\x7f") + QChar(0x85) + QChar(0x2028);
        const int mark = logMark();
        // An announcement and an insert task named with the forged line, a
        // frame that is not JSON and an update offer that is not an object.
        const QString announcementUrl = _httpUrl + "/media/6002.mp3";
        QCOMPARE(_gateway->push(pushFrame("9002",
                     QString::fromUtf8(
                         QJsonDocument(QJsonObject { { "msgUrl", announcementUrl },
                                           { "taskName", "Announcement" + forged + " announcement" + controls } })
                             .toJson(QJsonDocument::Compact)))),
            1);
        const QTime now = QTime::currentTime();
        const QJsonObject insertTask { { "taskNames", "Insert" + forged + " insert task" + controls },
            { "taskTypeName", "Promotion" + forged }, { "taskTypeId", 3 }, { "randomFlag", 0 }, { "loopFlag", 0 },
            { "startTime", now.toString("HH:mm") }, { "endTime", now.addSecs(300).toString("HH:mm") },
            { "loopResourceDtoList", QJsonArray() }, { "taskResourceDtoList", QJsonArray { resource } } };
        QCOMPARE(_gateway->push(
                     pushFrame("9004", QString::fromUtf8(QJsonDocument(insertTask).toJson(QJsonDocument::Compact)))),
            1);
        QCOMPARE(_gateway->push("not json" + forged + " frame" + controls), 1);
        QCOMPARE(_gateway->push(pushFrame("8227", "not an object" + forged + " update" + controls)), 1);
        // All four arrived and were dealt with; the announcement and the
        // insert task played under their names.
        QVERIFY2(waitFor(
                     [&] {
                         const QString text = logFrom(mark);
                         return text.contains("forged announcement") && text.contains("forged insert task")
                             && text.contains("forged frame") && text.contains("forged update")
                             && text.count("current play :") >= 2;
                     },
                     30000),
            qPrintable(logFrom(mark).right(4000)));
        QVERIFY(waitFor([&] { return logFrom(mark).contains(QRegularExpression("current play :.*forged")); }, 30000));

        const QByteArray whole = log();
        // No line of the log is one the network wrote.
        static const QRegularExpression forgedLine(
            QStringLiteral("^\\[2026-01-01 00:00:00\\.000\\] fake\\.cpp:1"), QRegularExpression::MultilineOption);
        const QString text = QString::fromUtf8(whole);
        const auto forgedMatch = forgedLine.match(text);
        QVERIFY2(!forgedMatch.hasMatch(), qPrintable(text.mid(std::max(0, forgedMatch.capturedStart() - 300), 600)));
        // No control character but the line ends.
        for (int i = 0; i < text.size(); ++i) {
            const ushort c = text.at(i).unicode();
            if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
                QFAIL(qPrintable(QStringLiteral("control character U+%1 at %2: %3")
                                     .arg(int(c), 4, 16, QLatin1Char('0'))
                                     .arg(i)
                                     .arg(text.mid(std::max(0, i - 200), 300))));
        }
        // The identifier the device store holds, and the one made from the
        // hardware that the player asked with first (the platform knows both),
        // nowhere in full.
        const QString id = QSettings(_dir.filePath("device.ini"), QSettings::IniFormat).value("UUID").toString();
        QCOMPARE(id.size(), 32);
        QStringList ids { id };
        const QJsonArray devices = _admin.request("/admin/api/devices", nullptr).array();
        for (const QJsonValue &device : devices)
            ids << device.toObject().value("deviceId").toString();
        QVERIFY2(ids.size() >= 3, qPrintable(ids.join(' ')));
        for (const QString &known : ids) {
            QCOMPARE(known.size(), 32);
            const int at = text.indexOf(known, 0, Qt::CaseInsensitive);
            QVERIFY2(at < 0, qPrintable(text.mid(std::max(0, at - 300), 400)));
        }
        QVERIFY(samePlayer());
        qInfo() << "log checked:" << whole.size() << "bytes";
    }
};

QTEST_GUILESS_MAIN(TestEndToEndHostile)
#include "tst_e2ehostile.moc"
