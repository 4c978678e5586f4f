// The demo platform as a player meets it: its HTTP answers and what it accepts,
// the gateway's token check and pushes, media with Range requests, and the
// task times against a "now" the test sets.
#include "demoplatform.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>
#include <atomic>
#include <future>
#include <httplib.h>
#include <sndfile.h>

using nlohmann::json;

namespace {

// Most tests share this device. init() takes only its binding away before each test; its recorded
// requests, play reports and pings stay, so tests that count them compare against the count
// before.
const std::string kDevice = "ABCDEF0123456789ABCDEF0123456789";
// No test binds this device itself, yet unbinding() expects it in store 202 from the start and
// still there after each row.
const std::string kOtherStoreDevice = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// Devices of their own, so that what other tests ask leaves their records alone.
const std::string kFetchingDevice = "FETCHING0123456789";
// fetchedDates() expects an exact list of dates and httpOutage() reads the last logged request, so
// a new test that queries as one of these two devices can change what they see.
const std::string kOutageDevice = "OUTAGE0123456789";
// Both sides must agree on this word: initTestCase() hands it to the platform as tokenWord, and
// token() hashes it into what the client sends.
const QString kWord = QStringLiteral("test-word");

// The status stays -1 when the client got no response at all, so a comparison with the expected
// code fails plainly instead of matching by accident.
struct Reply
{
    int status = -1;
    std::string body;
    httplib::Headers headers;
    // With false as the last argument a body that is not JSON gives a discarded value instead of
    // an exception here. A later at() on that value does throw, so a test expecting JSON cannot
    // pass on plain text.
    json parsed() const { return json::parse(body, nullptr, false); }
    // A missing header reads as an empty string, the same as one sent empty. Comparisons with the
    // expected text then fail normally without a separate presence check.
    std::string header(const std::string &key) const
    {
        const auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The platform's gateway shares this thread's event loop, so requests are made
// on another thread while this one keeps processing events.
template<class F>
Reply offThread(F f)
{
    // The launch policy must be named. Under the default one the call could be deferred,
    // wait_for() would then keep returning deferred and never ready, and the loop below would not
    // end.
    auto future = std::async(std::launch::async, f);
    // Each round waits up to 1 ms for the answer and then gives the event loop up to 5 ms, so
    // gateway work that a request sets off can finish while the request is still open.
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // An exception thrown inside the request is rethrown here, on the test's own thread.
    return future.get();
}

// Gives 32 lower-case hex digits, the form in which the unbinding requests carry their password.
// The "upper-case digest" row raises the case itself.
std::string md5(const std::string &text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString();
}

} // namespace

// One platform serves the whole run, and Qt Test calls the slots in the order they are declared,
// so what one test leaves behind the next one finds. removingATask() takes out task 1 and
// fetchedDates() task 3 for good; a test that needs either task must be declared before them.
class TestDemoPlatform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each row of a data-driven test as well, not just once for each test function;
    // cleanup() likewise runs after each row.
    void init();
    void cleanup();
    void cleanupTestCase();

    void dayScheduleOfAnUnboundDevice();
    // Needs both tasks of store 101, so it has to stay ahead of removingATask().
    void dayScheduleOfABoundDevice();
    void dayScheduleFollowsTheClock();
    void dayScheduleRejectsBadParameters_data();
    void dayScheduleRejectsBadParameters();
    void taskInformation();
    void configurationIsRecorded();
    void playReports_data();
    void playReports();
    void unbinding_data();
    void unbinding();
    void gatewayToken_data();
    void gatewayToken();
    void pushes_data();
    void pushes();
    void bindingIsAnnounced();
    void pushWithoutChannelFails();
    void pingsAndStatusAreRecorded();
    // Nothing puts the removed task back. Tests declared below this one see store 101 with a
    // single task.
    void removingATask();
    void media_data();
    void media();
    void mediaFormatsDecode_data();
    void mediaFormatsDecode();
    void unknownMedia_data();
    void unknownMedia();
    void pages();
    void updateFiles_data();
    void updateFiles();
    void updateOffer_data();
    void updateOffer();
    void fetchedDates();
    void outageSwitch_data();
    void outageSwitch();
    void httpOutage_data();
    void httpOutage();
    void gatewayOutage();
    void taskInformationOutage();
    void playReportOutage();

private:
    // Takes a path with its query, not a full URL; the host and the port are added from the
    // running platform.
    Reply get(const std::string &path, httplib::Headers headers = {});
    Reply post(const std::string &path, const std::string &body, const std::string &type);
    Reply postJson(const std::string &path, const json &body) { return post(path, body.dump(), "application/json"); }
    // Enterprise and department decide the kind of channel: 12 and 101 open a push channel for
    // kDevice, -1 and -1 a binding channel. The returned socket is still connecting.
    std::unique_ptr<QWebSocket> connectGateway(const QString &device, int enterprise, int dept, const QString &token,
        const QString &path = QStringLiteral("/netty-websocket/connect"));
    // The offset is added to the test's clock, so a negative one makes an older token. The
    // platform reads the same clock, which keeps the age exact however slowly the test runs.
    QString token(const QString &device, qint64 secondsOffset = 0) const;
    // The platform's count of kDevice's open channels of one kind
    // ("pushChannels", "bindingChannels"); 0 while it knows nothing of it.
    int channels(const char *kind) const;
    // Reads what the platform stored on disk, to compare it with what it serves. A file that
    // cannot be opened gives an empty array.
    QByteArray mediaFile(const std::string &name) const;

    // Both folders are declared before _platform, and members are destroyed in reverse order, so
    // the folders outlive the platform that uses them.
    QTemporaryDir _stateDir;
    QTemporaryDir _updatesDir;
    // The platform's clock in milliseconds. It is atomic because the now callback reads it from
    // whatever thread the platform answers on while the test thread sets it.
    std::atomic<qint64> _nowMs { 0 };
    std::unique_ptr<DemoPlatform> _platform;
};

void TestDemoPlatform::initTestCase()
{
    QVERIFY(_stateDir.isValid());
    QVERIFY(_updatesDir.isValid());
    // The clock must stand at 10:00 before start(), because the scenario's relative times are
    // resolved there. The task named "Now" is then expected from 09:50 to 11:00.
    _nowMs = QDateTime(QDate(2024, 5, 6), QTime(10, 0)).toMSecsSinceEpoch();
    DemoPlatform::Options options;
    // Port 0 lets the system choose a free port, so test runs cannot collide. The real numbers are
    // asked for later through httpPort() and gatewayPort().
    options.httpPort = 0;
    options.gatewayPort = 0;
    options.stateFolder = _stateDir.path();
    // The macro has to expand to a quoted string, since it is joined to the file name by literal
    // concatenation.
    options.scenarioPath = QStringLiteral(TONVALE_TEST_DATA_DIR "/scenario.json");
    options.tokenWord = kWord;
    // mediaFormatsDecode() still expects the announcement 21.wav to hold audible sound with speech
    // switched off.
    options.speech = false;
    // The folder is empty when the platform starts. updateFiles() and updateOffer() write into it
    // later, so the platform has to look at it on each request rather than once at start.
    options.updatesFolder = _updatesDir.path();
    // Captures this, so the platform must not outlive the test object. Setting _nowMs is all a
    // test needs to do to move the platform's time.
    options.now = [this] { return QDateTime::fromMSecsSinceEpoch(_nowMs); };
    _platform = std::make_unique<DemoPlatform>(options);
    QString error;
    QVERIFY2(_platform->start(&error), qPrintable(error));
}

void TestDemoPlatform::init()
{
    // dayScheduleFollowsTheClock() and fetchedDates() move the clock to other days; without this
    // the later tests would get other dates and tokens from it.
    _nowMs = QDateTime(QDate(2024, 5, 6), QTime(10, 0)).toMSecsSinceEpoch();
    // Each test starts with kDevice unbound and binds it itself if it needs to. Bindings of the
    // other devices are left alone.
    _platform->state().unbind(kDevice);
}

void TestDemoPlatform::cleanup()
{
    // An outage a failed test left on would fail every later one.
    QCOMPARE(postJson("/admin/api/outage",
                 { { "http", false }, { "gateway", false }, { "taskInformation", false }, { "playReport", false } })
                 .status,
        200);
}

void TestDemoPlatform::cleanupTestCase()
{
    // Ends the platform while the state and update folders still exist.
    _platform.reset();
}

Reply TestDemoPlatform::get(const std::string &path, httplib::Headers headers)
{
    // The port is read on the test thread and the lambda takes copies, so the request thread
    // touches neither the platform nor this object.
    const int port = _platform->httpPort();
    return offThread([port, path, headers] {
        // Each request has a client of its own, so no connection or header carries over from one
        // request to the next.
        httplib::Client client("127.0.0.1", port);
        Reply reply;
        // The result is false when no response came, for example on a refused connection. The
        // reply then keeps its status of -1.
        if (auto res = client.Get(path.c_str(), headers)) {
            reply.status = res->status;
            reply.body = res->body;
            reply.headers = res->headers;
        }
        return reply;
    });
}

Reply TestDemoPlatform::post(const std::string &path, const std::string &body, const std::string &type)
{
    const int port = _platform->httpPort();
    return offThread([port, path, body, type] {
        httplib::Client client("127.0.0.1", port);
        Reply reply;
        // As in get(), a failed connection leaves the status at -1, while an HTTP error such as
        // 400 or 503 is a normal result with its body and headers.
        if (auto res = client.Post(path.c_str(), body, type.c_str())) {
            reply.status = res->status;
            reply.body = res->body;
            reply.headers = res->headers;
        }
        return reply;
    });
}

QString TestDemoPlatform::token(const QString &device, qint64 secondsOffset) const
{
    // Whole division by 100 puts the time into windows of 100 seconds: seconds 200 to 299 all give
    // 2 and so the same token. An offset of -100 lands exactly one window earlier.
    const qint64 seconds = _nowMs / 1000 + secondsOffset;
    const QString text = kWord + QString::number(seconds / 100) + device;
    // The digest is sent as upper-case hex, unlike the lower-case one md5() makes for passwords.
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

int TestDemoPlatform::channels(const char *kind) const
{
    const auto report = _platform->state().report(kDevice);
    // Gives 0 both when there is no record of the device and when the record lacks this key, so a
    // test can poll it before the first channel opens.
    return report ? report->value(kind, 0) : 0;
}

std::unique_ptr<QWebSocket> TestDemoPlatform::connectGateway(
    const QString &device, int enterprise, int dept, const QString &token, const QString &path)
{
    auto socket = std::make_unique<QWebSocket>();
    // Each arg() call fills the lowest-numbered markers left. Path and device go in together, in
    // one pass, so a percent sign followed by a digit in the path is not taken for the device's
    // marker.
    const QString url
        = QStringLiteral("ws://127.0.0.1:%1%2?deviceId=%3&deviceType=tonvale&enterpriseId=%4&deptId=%5&token=%6")
              .arg(_platform->gatewayPort())
              .arg(path, device)
              .arg(enterprise)
              .arg(dept)
              .arg(token);
    // Returns at once; the handshake goes on in the event loop. A QSignalSpy made right after this
    // call misses nothing, because no events run in between, but the caller must wait before it
    // sends or expects messages.
    socket->open(QUrl(url, QUrl::TolerantMode));
    return socket;
}

QByteArray TestDemoPlatform::mediaFile(const std::string &name) const
{
    QFile file(_stateDir.filePath(QStringLiteral("media/") + QString::fromStdString(name)));
    // media() checks the size of what comes back, so an unreadable file fails there instead of
    // comparing as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestDemoPlatform::dayScheduleOfAnUnboundDevice()
{
    const Reply r = get("/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-06&mac=" + kDevice);
    QCOMPARE(r.status, 200);
    const json body = r.parsed();
    // Only the type is fixed for an unbound device; the code and the result are what tell this
    // answer apart.
    QVERIFY(body.at("isError").is_boolean());
    // The code is text on this endpoint, whereas taskInformation() expects the same number as a
    // JSON number. Comparing with json("113139") checks the type too.
    QCOMPARE(body.at("code"), json("113139"));
    QCOMPARE(body.at("result"), json("NEW_TONVALE"));
}

void TestDemoPlatform::dayScheduleOfABoundDevice()
{
    // The request names no store. The device lands in store 101, as the deptId below and the
    // storeId in bindingIsAnnounced() show.
    QCOMPARE(postJson("/admin/api/bind", { { "deviceId", kDevice } }).status, 200);
    const Reply r = get("/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-06&mac=" + kDevice);
    QCOMPARE(r.status, 200);
    const json body = r.parsed();
    QCOMPARE(body.at("isError"), json(false));
    QCOMPARE(body.at("code"), json("0"));
    QCOMPARE(body.at("result"), json("SUCCESS"));
    // A reference into body, which has to stay alive and unchanged as long as doc, tasks and now
    // are used.
    const json &doc = body.at("data");
    QCOMPARE(doc.at("deptName"), json("Store One"));
    QCOMPARE(doc.at("deptId"), json(101));
    QCOMPARE(doc.at("enterpriseId"), json(12));
    QCOMPARE(doc.at("deviceName"), json("Till"));
    QCOMPARE(doc.at("dateStr"), json("2024-05-06"));
    const json &tasks = doc.at("tonvaleTaskTimeDtoList");
    QCOMPARE(tasks.size(), size_t(2)); // the other store's task is not here

    const json &now = tasks.at(0);
    QCOMPARE(now.at("taskNames"), json("Now"));
    QCOMPARE(now.at("taskTypeName"), json("Background"));
    QCOMPARE(now.at("taskTypeId"), json(7));
    QCOMPARE(now.at("randomFlag"), json(0));
    QCOMPARE(now.at("loopFlag"), json(1));
    QCOMPARE(now.at("loopCycle"), json(2));
    QCOMPARE(now.at("loopPlayNumber"), json(1));
    QCOMPARE(now.at("loopPlayWay"), json(2));
    // Ten minutes before the 10:00 that initTestCase() set, since the scenario gives this task
    // relative to the start.
    QCOMPARE(now.at("startTime"), json("09:50"));
    QCOMPARE(now.at("endTime"), json("11:00"));
    QCOMPARE(now.at("taskResourceDtoList").size(), size_t(3));
    for (const json &res : now.at("taskResourceDtoList")) {
        QVERIFY(res.at("resourceId").is_number_integer());
        QVERIFY(res.at("resourcesName").is_string());
        QVERIFY(res.at("resourceBroadcastDuration").is_number());
        // The URLs are absolute and must carry the port chosen at start, not a fixed one.
        const std::string url = res.at("resourcesUrl").get<std::string>();
        const std::string prefix = "http://127.0.0.1:" + std::to_string(_platform->httpPort()) + "/media/";
        // rfind() with position 0 can match only at the beginning, so this is a "starts with"
        // test.
        QVERIFY2(url.rfind(prefix, 0) == 0, url.c_str());
        // get() adds host and port itself, so the part from "/media/" on is cut out. Each file the
        // schedule names must really be served.
        QCOMPARE(get(url.substr(url.find("/media/"))).status, 200);
    }
    QCOMPARE(now.at("taskResourceDtoList").at(0).at("resourceBroadcastDuration"), json(2));
    QCOMPARE(now.at("loopResourceDtoList").at(0).at("resourceId"), json(21));

    // Keys with null values are present, as the player requires.
    const json &wholeDay = tasks.at(1);
    // contains() comes first because at() throws on a missing key; a key left out and a key set to
    // null are different answers here.
    QVERIFY(wholeDay.contains("taskTypeName") && wholeDay.at("taskTypeName").is_null());
    QVERIFY(wholeDay.contains("taskTypeId") && wholeDay.at("taskTypeId").is_null());
    QCOMPARE(wholeDay.at("loopFlag"), json(0));
    QCOMPARE(wholeDay.at("endTime"), json("23:59"));

    // The media requests made above name no device, so the newest entry in this device's log is
    // still the day query.
    const auto report = _platform->state().report(kDevice);
    QVERIFY(report);
    QCOMPARE(report->at("requests").back().at("code"), json("0"));
}

void TestDemoPlatform::dayScheduleFollowsTheClock()
{
    // Binds through the state object, without the admin request, so no announcement is involved
    // and only the day query is tested.
    _platform->state().bind(kDevice, 101);
    // Without a date the platform answers for its today; the relative times
    // stay where they were resolved at start.
    _nowMs = QDateTime(QDate(2024, 5, 7), QTime(15, 30)).toMSecsSinceEpoch();
    // Takes a copy on purpose: parsed() returns a temporary, and a reference obtained from its
    // at() would dangle after this statement.
    const json doc = get("/malvero-marketing/marketingFeign/getTaskTimeList?mac=" + kDevice).parsed().at("data");
    QCOMPARE(doc.at("dateStr"), json("2024-05-07"));
    QCOMPARE(doc.at("tonvaleTaskTimeDtoList").at(0).at("startTime"), json("09:50"));
    const json tomorrow
        = get("/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-08&mac=" + kDevice).parsed();
    // A date in the query wins over the clock, which stands at 7 May here while 8 May is asked
    // for.
    QCOMPARE(tomorrow.at("data").at("dateStr"), json("2024-05-08"));
}

void TestDemoPlatform::dayScheduleRejectsBadParameters_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("no mac") << "dateStr=2024-05-06";
    // The value decodes to a tag in angle brackets. The row has no date, which is allowed, so the
    // mac alone must cause the refusal.
    QTest::newRow("mac with markup") << "mac=%3Cscript%3E";
    // Right in form but with month 13, so checking the pattern of digits and dashes would not be
    // enough.
    QTest::newRow("impossible date") << "dateStr=2024-13-01&mac=" + QString::fromStdString(kDevice);
    QTest::newRow("other date format") << "dateStr=06/05/2024&mac=" + QString::fromStdString(kDevice);
}

void TestDemoPlatform::dayScheduleRejectsBadParameters()
{
    QFETCH(QString, query);
    // With the device bound, a 400 can only come from the parameters and not from a missing
    // binding.
    _platform->state().bind(kDevice, 101);
    const Reply r = get("/malvero-marketing/marketingFeign/getTaskTimeList?" + query.toStdString());
    QCOMPARE(r.status, 400);
    QCOMPARE(r.parsed().at("isError"), json(true));
    QCOMPARE(r.parsed().at("code"), json("-1"));
}

void TestDemoPlatform::taskInformation()
{
    const std::string path = "/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew";
    const std::string form = "application/x-www-form-urlencoded";
    // init() has unbound the device, so this first query gets the answer for an unbound device;
    // the same query is repeated after binding.
    json body = post(path, "serialnumber=" + kDevice, form).parsed();
    QCOMPARE(body.at("code"), json(113139)); // a number on this endpoint
    QCOMPARE(body.at("codename"), json("NEW_TONVALE"));
    QVERIFY(body.at("isError").is_boolean());

    _platform->state().bind(kDevice, 101);
    body = post(path, "serialnumber=" + kDevice, form).parsed();
    QCOMPARE(body.at("code"), json(0));
    QCOMPARE(body.at("codename"), json("SUCCESS"));
    // Refers into body, so body must not be assigned again while doc, entry or info are in use.
    const json &doc = body.at("data");
    QCOMPARE(doc.at("dep_id"), json(101));
    QCOMPARE(doc.at("enterprise_id"), json(12));
    QCOMPARE(doc.at("defaultTask").at("isDefaultTaskOpen"), json(0));
    QCOMPARE(doc.at("defaultTask").at("defaultTaskInfo").size(), size_t(2));
    QCOMPARE(doc.at("defaultTask").at("defaultTaskInfo").at(1).at("default_task_id"), json(900));
    const json &entry = doc.at("customTask").at(0);
    const json &info = entry.at("playtaskInfo");
    QCOMPARE(info.at("id"), json(1));
    QCOMPARE(info.at("playtask_name"), json("Now"));
    QCOMPARE(info.at("mission_cycle"), json("1,2,3,4,5,6,7"));
    QCOMPARE(info.at("start_date"), json("2024-05-06"));
    QCOMPARE(info.at("timeList").at(0).at("execute_start"), json("09:50"));
    QCOMPARE(info.at("timeList").at(0).at("execute_end"), json("11:00"));
    // The flags must be numbers, not booleans or text. The key is passed as the message so that a
    // failure names the flag.
    for (const char *key : { "is_close", "is_random", "is_loop", "play_effect" })
        QVERIFY2(info.at(key).is_number(), key);
    QCOMPARE(entry.at("loopResourceList").at(0).at("loop_cycle"), json(2));
    QCOMPARE(entry.at("loopResourceList").at(0).at("loop_resource_id"), json(21));
    QCOMPARE(entry.at("resources").size(), size_t(3));
    QVERIFY(entry.at("resources").at(0).at("resources_url").is_string());

    // An empty serial number is a bad request, not an unknown device: 400 instead of the code for
    // an unbound one.
    QCOMPARE(post(path, "serialnumber=", form).status, 400);
}

void TestDemoPlatform::configurationIsRecorded()
{
    // The device is unbound here and enterprise_id is empty, yet the configuration must be
    // accepted and kept.
    const Reply r = post("/api/boss/marketing/equipmentpush/v2/querytonvaleconfig",
        "deviceVersion=4.1.4&enterprise_id=&serialnumber=" + kDevice, "application/x-www-form-urlencoded");
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("isError"), json(false));
    // Reads the record back through the admin endpoint, so storing and showing are tested
    // together.
    const Reply report = get("/admin/api/devices/" + kDevice);
    QCOMPARE(report.status, 200);
    QCOMPARE(report.parsed().at("config").at("deviceVersion"), json("4.1.4"));
}

void TestDemoPlatform::playReports_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // The other JSON rows are this valid report with one or two values changed, so each refusal
    // has a single cause.
    const json good { { "errorResult", "" }, { "pushTime", "2024-05-06 10:00:00" }, { "remark", "" },
        { "resultCode", "0" }, { "serialNumber", kDevice }, { "serialVersion", "4.1.4" }, { "storeCode", 101 },
        { "storeName", "" } };
    // Works on a copy, so a change made for one row does not reach the next.
    auto with = [&good](const char *key, const json &value) {
        json b = good;
        b[key] = value;
        return QByteArray::fromStdString(b.dump());
    };
    // A failure needs both a code and a reason. The reason is Chinese text, so this row also sends
    // characters beyond ASCII through the request and back out of the record.
    json failed = good;
    failed["errorResult"] = "播放进度不完整，小于90%";
    failed["resultCode"] = "1";
    QTest::newRow("played") << QByteArray::fromStdString(good.dump()) << 200;
    QTest::newRow("failed with reason") << QByteArray::fromStdString(failed.dump()) << 200;
    // errorResult stays empty from the valid report, and a failure that gives no reason is
    // refused.
    QTest::newRow("failure without reason") << with("resultCode", "1") << 400;
    // The types are strict in both directions: the store code must be a number and, in the next
    // row, the result code must be text.
    QTest::newRow("storeCode as text") << with("storeCode", "101") << 400;
    QTest::newRow("resultCode as number") << with("resultCode", 0) << 400;
    QTest::newRow("pushTime in another format") << with("pushTime", "2024-05-06T10:00:00") << 400;
    QTest::newRow("not JSON") << QByteArray("resultCode=0") << 400;
}

void TestDemoPlatform::playReports()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // Reports from earlier rows remain in the device's record, so the test measures the change and
    // not the total. Before the first report there may be no record at all.
    const auto before = _platform->state().report(kDevice);
    const size_t count = before ? before->at("playReports").size() : 0;
    const Reply r = post("/malvero-marketing/marketingFeign/sendMsgCallback", body.toStdString(), "application/json");
    QCOMPARE(r.status, status);
    QCOMPARE(r.parsed().at("isError"), json(status != 200));
    QVERIFY(r.parsed().at("result").is_string());
    const auto after = _platform->state().report(kDevice);
    // An accepted report adds exactly one entry and a refused one adds none. With 2 entries
    // before, a 200 must lead to 3 and a 400 leave 2.
    QCOMPARE(after ? after->at("playReports").size() : 0, count + (status == 200 ? 1 : 0));
    // Both sides are compared as parsed JSON, so key order and spacing do not matter, but each
    // value and its type do.
    if (status == 200)
        QCOMPARE(after->at("playReports").back().at("report"), json::parse(body.toStdString()));
}

void TestDemoPlatform::unbinding_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("bound");
    QTest::addColumn<QString>("code");
    // The password is passed on as given. Rows hash it themselves, which lets one row send it in
    // clear and see it refused.
    auto request = [](const std::string &device, const std::string &user, const std::string &password) {
        return QByteArray::fromStdString(
            json { { "deviceMac", device }, { "password", password }, { "userName", user } }.dump());
    };
    QTest::newRow("removed") << request(kDevice, "demo", md5("demo1234")) << true << "0";
    // The digest must be accepted in either case of its hex digits.
    QTest::newRow("upper-case digest") << request(
        kDevice, "demo", QByteArray::fromStdString(md5("demo1234")).toUpper().toStdString())
                                       << true << "0";
    QTest::newRow("wrong password") << request(kDevice, "demo", md5("nope")) << true << "1000008";
    QTest::newRow("password in clear") << request(kDevice, "demo", "demo1234") << true << "1000008";
    QTest::newRow("unknown user") << request(kDevice, "nobody", md5("demo1234")) << true << "1000008";
    // A device bound nowhere and a device of a store outside this user's reach give the same code,
    // 1000009; wrong credentials give 1000008.
    QTest::newRow("device not bound") << request(kDevice, "demo", md5("demo1234")) << false << "1000009";
    // The bound column is about kDevice, not the device in the request. kDevice is bound here to
    // show that it keeps its store as well.
    QTest::newRow("device of another store")
        << request(kOtherStoreDevice, "demo", md5("demo1234")) << true << "1000009";
    QTest::newRow("missing password") << QByteArray::fromStdString(
        json { { "deviceMac", kDevice }, { "userName", "demo" } }.dump())
                                      << true << "-1";
    QTest::newRow("not JSON") << QByteArray("deviceMac=x") << true << "-1";
}

void TestDemoPlatform::unbinding()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, bound);
    QFETCH(QString, code);
    // When the row wants it unbound nothing is done, as init() has already removed the binding.
    if (bound)
        _platform->state().bind(kDevice, 101);
    const Reply r
        = post("/malvero-marketing/marketingNoToken/clientDeleteTonvale", body.toStdString(), "application/json");
    const json answer = r.parsed();
    QVERIFY(answer.at("code").is_string());
    QCOMPARE(QString::fromStdString(answer.at("code").get<std::string>()), code);
    QCOMPARE(answer.at("isError"), json(code != QLatin1String("0")));
    if (code == QLatin1String("0")) {
        // Success is checked twice, in the state and through the day query, which must now answer
        // as for a device that was never bound.
        QVERIFY(!_platform->state().storeOf(kDevice));
        QCOMPARE(get("/malvero-marketing/marketingFeign/getTaskTimeList?mac=" + kDevice).parsed().at("code"),
            json("113139"));
    } else {
        // A refused request must leave the binding as it was, whether there was one or not.
        QCOMPARE(_platform->state().storeOf(kDevice).has_value(), bound);
    }
    // Checked in every row, because one of the requests names this very device with a valid login.
    QCOMPARE(_platform->state().storeOf(kOtherStoreDevice), std::optional<int>(202));
}

void TestDemoPlatform::gatewayToken_data()
{
    QTest::addColumn<QString>("tokenDevice");
    QTest::addColumn<qint64>("tokenAge");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    const QString device = QString::fromStdString(kDevice);
    const QString path = QStringLiteral("/netty-websocket/connect");
    QTest::newRow("good token") << device << qint64(0) << path << true;
    // 100 seconds is exactly one window, so this token is from the previous window wherever in the
    // current one the clock stands.
    QTest::newRow("token from the previous window") << device << qint64(100) << path << true;
    // 250 seconds back is two or three windows, depending on the place in the current one, and so
    // past the one older window that is accepted.
    QTest::newRow("stale token") << device << qint64(250) << path << false;
    // The URL still claims kDevice while the token was made for another device, so the two do not
    // match.
    QTest::newRow("token of another device") << QString::fromStdString(kOtherStoreDevice) << qint64(0) << path << false;
    QTest::newRow("wrong path") << device << qint64(0) << QStringLiteral("/other") << false;
}

void TestDemoPlatform::gatewayToken()
{
    QFETCH(QString, tokenDevice);
    QFETCH(qint64, tokenAge);
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    const QString device = QString::fromStdString(kDevice);
    // The age is negated because token() adds its offset: an age of 100 becomes an offset of -100.
    auto socket = connectGateway(device, 12, 101, token(tokenDevice, -tokenAge), path);
    QSignalSpy closed(socket.get(), &QWebSocket::disconnected);
    if (accepted) {
        QTRY_COMPARE(channels("pushChannels"), 1);
        // The platform counts the channel as it answers the handshake; the
        // socket is connected only once it has read that answer.
        QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);
        // The channel is closed and its count awaited, so that the next row starts from zero;
        // counts left over would upset the checks for exactly 1.
        socket->close();
        QTRY_COMPARE(channels("pushChannels"), 0);
    } else {
        QTRY_COMPARE(closed.count(), 1);
        // A bad token or path ends in a close with the policy code. During a gateway outage the
        // refusal is different: there the socket never reports connected.
        QCOMPARE(socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }
}

void TestDemoPlatform::pushes_data()
{
    QTest::addColumn<QByteArray>("request"); // admin push body without deviceId
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("expectKey"); // a key the pushed msg must hold, or "" for an empty msg
    QTest::newRow("8220 legacy document") << QByteArray(R"({"msgType":"8220"})") << "8220"
                                          << "customTask";
    // The type is given as a number here but must leave as text, since the frame is compared with
    // the string "8224".
    QTest::newRow("8224 legacy document") << QByteArray(R"({"msgType":8224})") << "8224"
                                          << "customTask";
    QTest::newRow("8221 remove task") << QByteArray(R"({"msgType":"8221","taskId":1})") << "8221"
                                      << "taskId";
    QTest::newRow("8226 clear cache") << QByteArray(R"({"msgType":"8226"})") << "8226"
                                      << "";
    QTest::newRow("8227 update") << QByteArray(R"({"msgType":"8227","url":"http://127.0.0.1/x.exe","version":"4.1.5"})")
                                 << "8227"
                                 << "version";
    QTest::newRow("9001 day document") << QByteArray(R"({"msgType":"9001"})") << "9001"
                                       << "tonvaleTaskTimeDtoList";
    QTest::newRow("9002 announcement") << QByteArray(R"({"msgType":"9002"})") << "9002"
                                       << "msgUrl";
    QTest::newRow("9004 insert task") << QByteArray(R"({"msgType":"9004"})") << "9004"
                                      << "taskResourceDtoList";
    // A msg supplied in the request is accepted for this type; the other rows send none and leave
    // the content to the platform.
    QTest::newRow("own message text") << QByteArray(
        R"({"msgType":"9002","msg":{"msgUrl":"http://h/a.mp3","taskName":null}})")
                                      << "9002"
                                      << "msgUrl";
}

void TestDemoPlatform::pushes()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, type);
    QFETCH(QString, expectKey);
    _platform->state().bind(kDevice, 101);
    auto socket = connectGateway(QString::fromStdString(kDevice), 12, 101, token(QString::fromStdString(kDevice)));
    QSignalSpy received(socket.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(channels("pushChannels"), 1);
    // Both waits are needed: the platform may count the channel before the client has read the
    // handshake answer.
    QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);

    json body = json::parse(request.toStdString());
    // The device is added here, so the rows hold only what differs between message types.
    body["deviceId"] = kDevice;
    const Reply r = postJson("/admin/api/push", body);
    QCOMPARE(r.status, 200);
    // Counts the channels the message went to. Exactly one is open, provided the tests before have
    // closed theirs.
    QCOMPARE(r.parsed().at("delivered"), json(1));
    QTRY_COMPARE(received.count(), 1);

    const json frame = json::parse(received.at(0).at(0).toString().toStdString());
    // The frame holds msgType and msg and nothing else, so an extra key fails the test.
    QCOMPARE(frame.size(), size_t(2));
    QCOMPARE(frame.at("msgType"), json(type.toStdString()));
    QVERIFY(frame.at("msg").is_string()); // the payload travels as text
    const std::string msg = frame.at("msg").get<std::string>();
    // "Clear cache" has nothing to say, and its msg is an empty string. That is not valid JSON, so
    // it must not reach the parser below.
    if (expectKey.isEmpty()) {
        QVERIFY(msg.empty());
    } else {
        const json inner = json::parse(msg);
        QVERIFY2(inner.contains(expectKey.toStdString()), msg.c_str());
    }
    // The request gave the task as the number 1; the message must carry it as the text "1".
    if (type == QLatin1String("8221"))
        QCOMPARE(json::parse(msg).at("taskId"), json("1"));
    // The inserted task begins at the test's clock, 10:00, and ends five minutes later.
    if (type == QLatin1String("9004")) {
        const json task = json::parse(msg);
        QCOMPARE(task.at("startTime"), json("10:00"));
        QCOMPARE(task.at("endTime"), json("10:05"));
        QVERIFY(task.at("taskTypeId").is_number());
    }
    socket->close();
    QTRY_COMPARE(channels("pushChannels"), 0);
}

void TestDemoPlatform::bindingIsAnnounced()
{
    const QString device = QString::fromStdString(kDevice);
    // Enterprise and department of -1 stand for a device that has no store yet, so the channel
    // counts as a binding channel and not a push channel.
    auto binding = connectGateway(device, -1, -1, token(device));
    QSignalSpy received(binding.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(channels("bindingChannels"), 1);
    QTRY_COMPARE(binding->state(), QAbstractSocket::ConnectedState);

    const Reply r = postJson("/admin/api/bind", { { "deviceId", kDevice } });
    QCOMPARE(r.status, 200);
    // The number of binding channels told about the new binding, here the one opened above.
    QCOMPARE(r.parsed().at("notified"), json(1));
    QCOMPARE(r.parsed().at("storeId"), json(101));
    QTRY_COMPARE(received.count(), 1);
    const json frame = json::parse(received.at(0).at(0).toString().toStdString());
    // The waiting device learns of its binding from this message type and has no need to ask
    // again.
    QCOMPARE(frame.at("msgType"), json("8228"));
    QCOMPARE(_platform->state().storeOf(kDevice), std::optional<int>(101));
    binding->close();
    QTRY_COMPARE(channels("bindingChannels"), 0);
}

void TestDemoPlatform::pushWithoutChannelFails()
{
    _platform->state().bind(kDevice, 101);
    // Bound but without an open channel: the request itself is right, so the answer is 409 and not
    // 400.
    Reply r = postJson("/admin/api/push", { { "deviceId", kDevice }, { "msgType", "8226" } });
    QCOMPARE(r.status, 409);
    QCOMPARE(r.parsed().at("delivered"), json(0));
    // No channel is open here either, yet the answer is 400, so an unknown type must be found
    // before the delivery is tried.
    r = postJson("/admin/api/push", { { "deviceId", kDevice }, { "msgType", "1234" } });
    QCOMPARE(r.status, 400);
    r = postJson("/admin/api/push", { { "deviceId", kDevice }, { "msgType", "8221" } });
    QCOMPARE(r.status, 400); // 8221 names a task
}

void TestDemoPlatform::pingsAndStatusAreRecorded()
{
    _platform->state().bind(kDevice, 101);
    auto socket = connectGateway(QString::fromStdString(kDevice), 12, 101, token(QString::fromStdString(kDevice)));
    QSignalSpy connected(socket.get(), &QWebSocket::connected);
    QTRY_COMPARE(connected.count(), 1);
    // Pings add up over the run, so the test looks for one more than the count taken just before
    // sending.
    const int pings = _platform->state().report(kDevice)->at("pings").get<int>();
    socket->sendTextMessage(QStringLiteral(R"({"msg":"ping","msgType":"ok"})"));
    socket->sendTextMessage(QStringLiteral(
        R"({"kind":"tonvale","msg":{"isNewTask":1,"online_status":"1","playing":"Piece wav","serialnumber":"X","task":"Now","taskTypeId":7,"taskTypeName":"Background","task_status":"1"},"msgType":"6"})"));
    // Messages sent over the socket are handled later in the event loop, so both records are
    // polled instead of read once.
    QTRY_COMPARE(_platform->state().report(kDevice)->at("pings").get<int>(), pings + 1);
    QTRY_VERIFY(!_platform->state().report(kDevice)->at("statusMessages").empty());
    // The entry keeps the inner msg object under "message", which is why the fields are read
    // directly from it, without the frame around them.
    const json status = _platform->state().report(kDevice)->at("statusMessages").back().at("message");
    QCOMPARE(status.at("playing"), json("Piece wav"));
    // The device list shows what is playing.
    bool found = false;
    // Looping over the temporary is sound: parsed() returns a value, which lives as long as the
    // loop, even though the reply it came from is gone.
    for (const json &d : get("/admin/api/devices").parsed()) {
        if (d.at("deviceId") == kDevice) {
            found = true;
            // Only this device's entry is inspected, since the others may never have sent a
            // status.
            QCOMPARE(d.at("lastStatus").at("message").at("task"), json("Now"));
        }
    }
    QVERIFY(found);
    socket->close();
    QTRY_COMPARE(channels("pushChannels"), 0);
}

void TestDemoPlatform::removingATask()
{
    _platform->state().bind(kDevice, 101);
    auto socket = connectGateway(QString::fromStdString(kDevice), 12, 101, token(QString::fromStdString(kDevice)));
    QSignalSpy received(socket.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(channels("pushChannels"), 1);
    QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);

    // An unknown task gives 404 and must send nothing. The count of two messages further down
    // would otherwise be wrong.
    QCOMPARE(postJson("/admin/api/remove-task", { { "taskId", 99 } }).status, 404);
    const Reply r = postJson("/admin/api/remove-task", { { "taskId", 1 } });
    QCOMPARE(r.status, 200);
    // One removal leads to two messages in a fixed order: first 8221 with the task's id, then 9001
    // with the new day document.
    QTRY_COMPARE(received.count(), 2);
    const json removal = json::parse(received.at(0).at(0).toString().toStdString());
    QCOMPARE(removal.at("msgType"), json("8221"));
    QCOMPARE(json::parse(removal.at("msg").get<std::string>()).at("taskId"), json("1"));
    const json day = json::parse(received.at(1).at(0).toString().toStdString());
    QCOMPARE(day.at("msgType"), json("9001"));
    // Store 101 had two tasks and keeps one.
    QCOMPARE(json::parse(day.at("msg").get<std::string>()).at("tonvaleTaskTimeDtoList").size(), size_t(1));

    // A device that was offline during the removal depends on this query, so it must give the same
    // shortened list as the push.
    const json doc = get("/malvero-marketing/marketingFeign/getTaskTimeList?mac=" + kDevice).parsed().at("data");
    QCOMPARE(doc.at("tonvaleTaskTimeDtoList").size(), size_t(1));
    QCOMPARE(doc.at("tonvaleTaskTimeDtoList").at(0).at("taskNames"), json("Whole day"));
    socket->close();
    QTRY_COMPARE(channels("pushChannels"), 0);
}

void TestDemoPlatform::media_data()
{
    QTest::addColumn<QString>("range"); // "" = no header; n stands for the size
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first"); // negative: counted from the end
    QTest::addColumn<qint64>("length"); // -1: to the end; -2: refused by the HTTP library
    QTest::newRow("whole file") << "" << 200 << qint64(0) << qint64(-1);
    QTest::newRow("from the start") << "bytes=0-" << 206 << qint64(0) << qint64(-1);
    QTest::newRow("middle") << "bytes=10-19" << 206 << qint64(10) << qint64(10);
    QTest::newRow("resume") << "bytes=1000-" << 206 << qint64(1000) << qint64(-1);
    QTest::newRow("suffix") << "bytes=-5" << 206 << qint64(-5) << qint64(5);
    // With a file of 5000 bytes this asks for 4990 to 5100 and must get the ten bytes 4990 to
    // 4999.
    QTest::newRow("past the end is clipped") << "bytes=n-10-n+100" << 206 << qint64(-10) << qint64(10);
    // Positions count from 0, so the file's size is one past its last byte and nothing can be
    // served.
    QTest::newRow("starting at the end") << "bytes=n-" << 416 << qint64(0) << qint64(0);
    // Headers the HTTP library cannot parse it refuses itself, before any handler.
    QTest::newRow("reversed range refused") << "bytes=5-2" << 416 << qint64(0) << qint64(-2);
    QTest::newRow("other unit refused") << "items=0-1" << 416 << qint64(0) << qint64(-2);
    // Several ranges in one request are not served as parts; the whole file comes back with 200.
    QTest::newRow("several ranges: whole file") << "bytes=0-1,5-6" << 200 << qint64(0) << qint64(-1);
}

void TestDemoPlatform::media()
{
    QFETCH(QString, range);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, length);
    const QByteArray file = mediaFile("11.wav");
    const qint64 size = file.size();
    // Makes sure that the fixed offsets in the rows, up to 1000, lie well inside the file.
    QVERIFY(size > 2000);
    // The order of the replacements matters. For a size of 5000 "bytes=n-10-n+100" becomes
    // "bytes=4990-n+100" and then "bytes=4990-5100". If "=n-" were replaced first, it would eat
    // the start of "n-10" and spoil the range.
    range.replace(QLatin1String("n-10"), QString::number(size - 10))
        .replace(QLatin1String("n+100"), QString::number(size + 100))
        .replace(QLatin1String("=n-"), QStringLiteral("=%1-").arg(size));
    httplib::Headers headers;
    if (!range.isEmpty())
        headers.emplace("Range", range.toStdString());
    const Reply r = get("/media/11.wav", headers);
    QCOMPARE(r.status, status);
    // The library answered before any handler ran, so the headers checked below are not required
    // of it.
    if (length == -2)
        return;
    QCOMPARE(r.header("Accept-Ranges"), std::string("bytes"));
    if (status == 416) {
        // A 416 must still tell the real size, with a star in place of a range, so that the client
        // can ask again correctly.
        QCOMPARE(r.header("Content-Range"), "bytes */" + std::to_string(size));
        return;
    }
    // Turns a position counted from the end into one from the start: -5 in a file of 5000 bytes
    // becomes 4995.
    if (first < 0)
        first += size;
    // Relies on first being final by now. For "bytes=1000-" and 5000 bytes the length becomes
    // 4000.
    if (length < 0)
        length = size - first;
    QCOMPARE(qint64(r.body.size()), length);
    QCOMPARE(QByteArray::fromStdString(r.body), file.mid(first, length));
    QCOMPARE(r.header("Content-Type"), std::string("audio/wav"));
    // The last position in the header is inclusive, hence the minus one: first 10 and length 10
    // give "10-19". A full 200 answer is not checked for this header.
    if (status == 206)
        QCOMPARE(r.header("Content-Range"),
            "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size));
}

void TestDemoPlatform::mediaFormatsDecode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("format");
    QTest::newRow("wav") << "11.wav"
                         << "audio/wav" << int(SF_FORMAT_WAV);
    QTest::newRow("flac") << "12.flac"
                          << "audio/flac" << int(SF_FORMAT_FLAC);
    QTest::newRow("mp3") << "13.mp3"
                         << "audio/mpeg" << int(SF_FORMAT_MPEG);
    QTest::newRow("ogg") << "14.ogg"
                         << "audio/ogg" << int(SF_FORMAT_OGG);
    QTest::newRow("announcement") << "21.wav"
                                  << "audio/wav" << int(SF_FORMAT_WAV);
}

void TestDemoPlatform::mediaFormatsDecode()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(int, format);
    const Reply r = get("/media/" + name.toStdString());
    QCOMPARE(r.status, 200);
    QCOMPARE(QString::fromStdString(r.header("Content-Type")), type);
    // The body is written to a file of its own so that libsndfile decodes exactly what was sent,
    // not the platform's copy on disk.
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(r.body.data(), qint64(r.body.size()));
    out.close();
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading;
    // it fills the structure in itself.
    SF_INFO info {};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // After a failed open there is no handle to ask, and passing null gives the error of that last
    // attempt.
    QVERIFY2(file, sf_strerror(nullptr));
    // The format value combines the container with the sample encoding; the mask keeps the
    // container, which is all the row names.
    QCOMPARE(info.format & SF_FORMAT_TYPEMASK, format);
    const double seconds = double(info.frames) / info.samplerate;
    // Not silence: the pieces and the chime carry sound.
    std::vector<float> samples(size_t(info.frames) * size_t(info.channels));
    // Counts in frames, not samples: a frame holds one value for each channel, so the buffer needs
    // frames times channels floats.
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    float peak = 0;
    // Looks at the absolute value, as a wave swings both ways. Full scale is 1.0 for float
    // samples, so the limit below asks for a tenth of it.
    for (float v : samples)
        peak = std::max(peak, std::fabs(v));
    QVERIFY2(peak > 0.1f, qPrintable(QString::number(peak)));
    QVERIFY2(seconds > 1.5 && seconds < 4.0, qPrintable(QString::number(seconds)));
}

void TestDemoPlatform::unknownMedia_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no such id") << "/media/99.wav";
    // The id exists, but only as a WAV file, so the extension has to match as well as the number.
    QTest::newRow("wrong extension") << "/media/11.mp3";
    QTest::newRow("parameters file") << "/media/11.wav.params";
    // The encoded slash decodes to "../bindings.json". That file lies in the state folder, one
    // level above the media folder, and must not be served.
    QTest::newRow("climbing out") << "/media/..%2Fbindings.json";
}

void TestDemoPlatform::unknownMedia()
{
    QFETCH(QString, path);
    QCOMPARE(get(path.toStdString()).status, 404);
}

void TestDemoPlatform::pages()
{
    Reply r = get("/");
    QCOMPARE(r.status, 200);
    // Only the beginning is compared, because a charset may follow the type.
    QVERIFY(r.header("Content-Type").rfind("text/html", 0) == 0);
    QVERIFY(r.body.find("/admin/api/push") != std::string::npos);
    r = get("/webview/ravidavazad/index.html");
    QCOMPARE(r.status, 200);
    QVERIFY(r.header("Content-Type").rfind("text/html", 0) == 0);
    QVERIFY(r.body.find("/admin/api/bind") != std::string::npos);
    r = get("/admin/api/scenario");
    QCOMPARE(r.status, 200);
    // removingATask() has already run by now, so the scenario answer must still list all three
    // tasks.
    QCOMPARE(r.parsed().at("tasks").size(), size_t(3));
}

void TestDemoPlatform::updateFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("file"); // expected body: this file of the update folder; "" = 404
    QTest::newRow("installer") << "/updates/TonvaleSetup.run"
                               << "TonvaleSetup.run";
    QTest::newRow("signature") << "/updates/TonvaleSetup.run.sig"
                               << "TonvaleSetup.run.sig";
    QTest::newRow("manifest") << "/updates/TonvaleSetup.run.manifest"
                              << "TonvaleSetup.run.manifest";
    QTest::newRow("manifest signature") << "/updates/TonvaleSetup.run.manifest.sig"
                                        << "TonvaleSetup.run.manifest.sig";
    QTest::newRow("no such file") << "/updates/Other.run"
                                  << "";
    QTest::newRow("hidden file") << "/updates/.hidden"
                                 << "";
    QTest::newRow("sub-folder") << "/updates/old"
                                << "";
    QTest::newRow("file in a sub-folder") << "/updates/old/TonvaleSetup.run"
                                          << "";
    QTest::newRow("encoded slash") << "/updates/old%2FTonvaleSetup.run"
                                   << "";
    QTest::newRow("climbing out") << "/updates/..%2Fbindings.json"
                                  << "";
    // The escapes decode to "..", the parent folder itself.
    QTest::newRow("parent") << "/updates/%2E%2E"
                            << "";
    // The name looks harmless, but it is a symbolic link to bindings.json in the state folder, so
    // checking the name alone would not be enough.
    QTest::newRow("link to a file outside") << "/updates/outside.json"
                                            << "";
}

void TestDemoPlatform::updateFiles()
{
    QFETCH(QString, path);
    QFETCH(QString, file);
    QDir dir(_updatesDir.path());
    // A QVERIFY that fails in here leaves only the lambda; the failure is recorded, but the test
    // function goes on. The file is flushed and closed when f goes out of scope.
    const auto write = [&dir](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    QByteArray installer(300 * 1024 + 7, Qt::Uninitialized); // more than one streamed block
    // i * 31 alone repeats every 256 bytes, so swapped or repeated blocks could look right. The
    // slow i / 977 term shifts the pattern and makes such a mix-up visible.
    for (int i = 0; i < installer.size(); ++i)
        installer[i] = char(i * 31 + i / 977);
    write(QStringLiteral("TonvaleSetup.run"), installer);
    write(QStringLiteral("TonvaleSetup.run.sig"), QByteArray(64, 'S'));
    write(QStringLiteral("TonvaleSetup.run.manifest"), R"({"file":"TonvaleSetup.run","version":"4.1.5"})");
    write(QStringLiteral("TonvaleSetup.run.manifest.sig"), QByteArray(64, 'M'));
    write(QStringLiteral(".hidden"), "hidden");
    QVERIFY(dir.mkpath(QStringLiteral("old")));
    write(QStringLiteral("old/TonvaleSetup.run"), "old");
    // The folder is shared by all rows and QFile::link() does not replace an existing name, so the
    // link from the row before has to go first.
    QFile::remove(dir.filePath(QStringLiteral("outside.json")));
    QVERIFY(
        QFile::link(_stateDir.filePath(QStringLiteral("bindings.json")), dir.filePath(QStringLiteral("outside.json"))));

    const Reply r = get(path.toStdString());
    // Every unwanted path gets the same 404, whether the file is missing, hidden, in a sub-folder
    // or outside.
    if (file.isEmpty()) {
        QCOMPARE(r.status, 404);
        return;
    }
    QCOMPARE(r.status, 200);
    QFile expected(dir.filePath(file));
    QVERIFY(expected.open(QIODevice::ReadOnly));
    const QByteArray bytes = expected.readAll();
    // The full length must be announced even though the installer, at 307207 bytes, is sent in
    // more than one block.
    QCOMPARE(r.header("Content-Length"), std::to_string(bytes.size()));
    QVERIFY(QByteArray::fromStdString(r.body) == bytes);
}

void TestDemoPlatform::updateOffer_data()
{
    QTest::addColumn<QByteArray>("manifest"); // latest.json; "" = none
    QTest::addColumn<QByteArray>("request"); // admin push body without deviceId
    QTest::addColumn<QString>("url"); // expected; "" = refused with 400, "@" = the package's URL
    QTest::addColumn<QString>("version");
    const QByteArray good = R"({"file":"TonvaleSetup.run","version":"4.1.5"})";
    const QByteArray push = R"({"msgType":"8227"})";
    QTest::newRow("newest package") << good << push << "@"
                                    << "4.1.5";
    // Only the missing url is filled in from the package; the version in the request wins over the
    // 4.1.5 of the manifest.
    QTest::newRow("version given") << good << QByteArray(R"({"msgType":"8227","version":"4.1.4"})") << "@"
                                   << "4.1.4";
    // An empty url counts as given and is sent on as it is. This row is not refused, since its
    // version column is set; a refusal is marked by both columns being empty.
    QTest::newRow("empty url given") << good << QByteArray(R"({"msgType":"8227","url":""})") << ""
                                     << "4.1.5";
    // With both values in the request no manifest is needed at all.
    QTest::newRow("both given") << QByteArray() << QByteArray(R"({"msgType":"8227","url":"http://h/x","version":"5"})")
                                << "http://h/x"
                                << "5";
    QTest::newRow("no manifest") << QByteArray() << push << ""
                                 << "";
    QTest::newRow("not JSON") << QByteArray("{file") << push << ""
                              << "";
    QTest::newRow("version a number") << QByteArray(R"({"file":"TonvaleSetup.run","version":415})") << push << ""
                                      << "";
    QTest::newRow("version not dotted numbers")
        << QByteArray(R"({"file":"TonvaleSetup.run","version":"4.1.5-beta"})") << push << ""
        << "";
    QTest::newRow("missing file") << QByteArray(R"({"file":"Gone.run","version":"4.1.5"})") << push << ""
                                  << "";
    QTest::newRow("file outside") << QByteArray(R"({"file":"../bindings.json","version":"4.1.5"})") << push << ""
                                  << "";
}

void TestDemoPlatform::updateOffer()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QByteArray, request);
    QFETCH(QString, url);
    QFETCH(QString, version);
    QDir dir(_updatesDir.path());
    {
        // The inner block closes the installer, so its content is on disk before the platform is
        // asked about it.
        QFile installer(dir.filePath(QStringLiteral("TonvaleSetup.run")));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        installer.write("#!/bin/sh\nexit 0\n");
    }
    // Earlier rows and updateFiles() leave these files in the shared folder; they would make the
    // first signature check below true too early.
    for (const char *signedFile : { "TonvaleSetup.run.manifest", "TonvaleSetup.run.manifest.sig" })
        QFile::remove(dir.filePath(QLatin1String(signedFile)));
    QFile::remove(dir.filePath(QStringLiteral("latest.json")));
    if (!manifest.isEmpty()) {
        QFile f(dir.filePath(QStringLiteral("latest.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(manifest);
    }
    const std::string packageUrl = _platform->httpUrl().toStdString() + "/updates/TonvaleSetup.run";
    // The admin view depends on the manifest alone and not on the push request, so rows with the
    // good manifest expect an offer whatever they push.
    const bool offered = manifest == R"({"file":"TonvaleSetup.run","version":"4.1.5"})";

    // The admin view of the offer, without and with the signed manifest
    // beside it.
    Reply r = get("/admin/api/update");
    QCOMPARE(r.status, offered ? 200 : 404);
    if (offered) {
        QCOMPARE(r.parsed().at("url"), json(packageUrl));
        QCOMPARE(r.parsed().at("version"), json("4.1.5"));
        QCOMPARE(r.parsed().at("signature"), json(false));
        // The check comes before the write: the first round sees neither file and the second only
        // the manifest, both giving false. Only after the loop, with both in place, may the answer
        // turn true.
        for (const char *signedFile : { "TonvaleSetup.run.manifest", "TonvaleSetup.run.manifest.sig" }) {
            QCOMPARE(get("/admin/api/update").parsed().at("signature"), json(false));
            QFile f(dir.filePath(QLatin1String(signedFile)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(64, 'S'));
        }
        QCOMPARE(get("/admin/api/update").parsed().at("signature"), json(true));
    } else {
        QVERIFY(r.parsed().at("error").is_string());
    }

    _platform->state().bind(kDevice, 101);
    auto socket = connectGateway(QString::fromStdString(kDevice), 12, 101, token(QString::fromStdString(kDevice)));
    QSignalSpy received(socket.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(channels("pushChannels"), 1);
    QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);
    json body = json::parse(request.toStdString());
    body["deviceId"] = kDevice;
    r = postJson("/admin/api/push", body);
    // Looks at both columns, because the "empty url given" row has an empty url but a version, and
    // is sent.
    const bool refused = url.isEmpty() && version.isEmpty();
    if (refused) {
        QCOMPARE(r.status, 400);
        // Only the fixed beginning is compared; the reason after the colon differs from row to
        // row.
        QVERIFY2(
            r.parsed().at("error").get<std::string>().rfind("8227 needs url and version: ", 0) == 0, r.body.c_str());
    } else {
        QCOMPARE(r.status, 200);
        QTRY_COMPARE(received.count(), 1);
        const json frame = json::parse(received.at(0).at(0).toString().toStdString());
        QCOMPARE(frame.at("msgType"), json("8227"));
        const json msg = json::parse(frame.at("msg").get<std::string>());
        // The message holds url and version only, so the device gets nothing else from the
        // manifest.
        QCOMPARE(msg.size(), size_t(2));
        // "@" cannot be replaced in the data function with a fixed address, as the port is known
        // only while the platform runs.
        QCOMPARE(msg.at("url"), json(url == QLatin1String("@") ? packageUrl : url.toStdString()));
        QCOMPARE(msg.at("version"), json(version.toStdString()));
    }
    socket->close();
    QTRY_COMPARE(channels("pushChannels"), 0);
}

void TestDemoPlatform::fetchedDates()
{
    const std::string query = "/malvero-marketing/marketingFeign/getTaskTimeList?mac=" + kFetchingDevice;
    // Not bound yet: refused, not counted.
    QCOMPARE(get(query + "&dateStr=2024-05-09").parsed().at("code"), json("113139"));
    _platform->state().bind(kFetchingDevice, 101);
    // Asks out of order and for one date twice, to show that the list comes out sorted and without
    // repeats.
    for (const char *date : { "2024-05-08", "2024-05-07", "2024-05-08", "2024-05-12" })
        QCOMPARE(get(query + "&dateStr=" + date).status, 200);
    // 32 May is refused and must not turn up in the list.
    QCOMPARE(get(query + "&dateStr=2024-05-32").status, 400);
    // Without a date: the platform's today.
    _nowMs = QDateTime(QDate(2024, 5, 10), QTime(8, 0)).toMSecsSinceEpoch();
    QCOMPARE(get(query).parsed().at("data").at("dateStr"), json("2024-05-10"));
    // A store without tasks that day still answers with its (empty) document.
    _platform->state().bind(kFetchingDevice, 202);
    // Permanent for this run: store 202 has no tasks in any test after this one.
    _platform->state().removeTask(3); // the other store's only task
    const json empty = get(query + "&dateStr=2024-05-06").parsed();
    // A store with nothing to play has its own code, different from the 113139 of an unbound
    // device, and the date still counts as fetched.
    QCOMPARE(empty.at("code"), json("113143"));

    // 6 May comes from the query after the move to store 202, so the record survives a new
    // binding. 9 May is missing because the device was unbound when it asked.
    const json expected = json::array({ "2024-05-06", "2024-05-07", "2024-05-08", "2024-05-10", "2024-05-12" });
    const Reply r = get("/admin/api/devices/" + kFetchingDevice);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("fetchedDates"), expected);
    bool listed = false;
    for (const json &d : get("/admin/api/devices").parsed()) {
        if (d.at("deviceId") == kFetchingDevice) {
            listed = true;
            QCOMPARE(d.at("fetchedDates"), expected);
        } else {
            // Devices that never fetched anything must still carry an array, so a reader of the
            // list need not check for the key.
            QVERIFY(d.at("fetchedDates").is_array());
        }
    }
    QVERIFY(listed);
    // The page shows them.
    QVERIFY(get("/").body.find("fetchedDates") != std::string::npos);
}

void TestDemoPlatform::outageSwitch_data()
{
    QTest::addColumn<QByteArray>("before"); // applied first
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("http"); // the state afterwards
    QTest::addColumn<bool>("gateway");
    // An empty object changes nothing, so these rows depend on cleanup() having switched off every
    // outage after the row before.
    const QByteArray off = R"({})";
    const QByteArray bothOn = R"({"http":true,"gateway":true})";
    QTest::newRow("nothing asked") << off << QByteArray(R"({})") << 200 << false << false;
    QTest::newRow("http down") << off << QByteArray(R"({"http":true})") << 200 << true << false;
    QTest::newRow("gateway down") << off << QByteArray(R"({"gateway":true})") << 200 << false << true;
    QTest::newRow("both down") << off << bothOn << 200 << true << true;
    // A key left out keeps its state: only http is named, so the gateway stays down.
    QTest::newRow("http back, gateway left down") << bothOn << QByteArray(R"({"http":false})") << 200 << false << true;
    QTest::newRow("gateway back, http left down")
        << bothOn << QByteArray(R"({"gateway":false})") << 200 << true << false;
    QTest::newRow("text for a boolean") << off << QByteArray(R"({"http":"true"})") << 400 << false << false;
    // The first value is valid and the second is not. Afterwards http must still be off, so the
    // whole request is checked before any of it is applied.
    QTest::newRow("number for a boolean") << off << QByteArray(R"({"http":true,"gateway":1})") << 400 << false << false;
    // Starts with both outages on, to show that a refused request does not clear them either.
    QTest::newRow("not an object") << bothOn << QByteArray(R"([false])") << 400 << true << true;
    QTest::newRow("not JSON") << off << QByteArray("http=true") << 400 << false << false;
}

void TestDemoPlatform::outageSwitch()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, http);
    QFETCH(bool, gateway);
    QCOMPARE(post("/admin/api/outage", before.toStdString(), "application/json").status, 200);
    const Reply r = post("/admin/api/outage", body.toStdString(), "application/json");
    QCOMPARE(r.status, status);
    const json state { { "http", http }, { "gateway", gateway }, { "taskInformation", false },
        { "playReport", false } };
    if (status == 200) {
        QCOMPARE(r.parsed().at("http"), json(http));
        QCOMPARE(r.parsed().at("gateway"), json(gateway));
    } else {
        QVERIFY(r.parsed().at("error").is_string());
    }
    // Compares the whole object, so a new outage switch has to be added to the expected state
    // above.
    QCOMPARE(get("/admin/api/outage").parsed(), state);
}

// Only the legacy task query down: the day query still answers.
void TestDemoPlatform::taskInformationOutage()
{
    _platform->state().bind(kOutageDevice, 101);
    const std::string day = "/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-09&mac=" + kOutageDevice;
    // Returns only the status. The same request is sent during the outage and after it, so the
    // switch is the only difference.
    const auto legacy = [this] {
        return post("/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew", "serialnumber=" + kOutageDevice,
            "application/x-www-form-urlencoded")
            .status;
    };
    Reply r = postJson("/admin/api/outage", { { "taskInformation", true } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("taskInformation"), json(true));
    // The general HTTP switch must stay off: this outage is a setting of its own, not part of it.
    QCOMPARE(r.parsed().at("http"), json(false));
    QCOMPARE(legacy(), 503);
    QCOMPARE(get(day).status, 200);
    QCOMPARE(postJson("/admin/api/outage", { { "taskInformation", "yes" } }).status, 400);
    QCOMPARE(postJson("/admin/api/outage", { { "taskInformation", false } }).status, 200);
    QCOMPARE(legacy(), 200);
}

// Only the play reports down: they get 503 (and are not recorded), the day
// query still answers.
void TestDemoPlatform::playReportOutage()
{
    _platform->state().bind(kOutageDevice, 101);
    const std::string day = "/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-09&mac=" + kOutageDevice;
    const json report { { "errorResult", "" }, { "pushTime", "2024-05-09 10:00:00" }, { "remark", "" },
        { "resultCode", "0" }, { "serialNumber", kOutageDevice }, { "serialVersion", "4.1.4" }, { "storeCode", 101 },
        { "storeName", "" } };
    // The report is complete and valid, so the 503 below can only come from the switch and not
    // from the checks that playReports() covers.
    const auto send = [&] { return postJson("/malvero-marketing/marketingFeign/sendMsgCallback", report).status; };
    Reply r = postJson("/admin/api/outage", { { "playReport", true } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("playReport"), json(true));
    QCOMPARE(r.parsed().at("http"), json(false));
    QCOMPARE(send(), 503);
    QCOMPARE(get(day).status, 200);
    QCOMPARE(postJson("/admin/api/outage", { { "playReport", false } }).status, 200);
    // The identical report goes through once the switch is off, as it would when a device sends it
    // again.
    QCOMPARE(send(), 200);
}

void TestDemoPlatform::httpOutage_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("status"); // the answer once the outage is over
    QTest::addColumn<QString>("logged"); // the path the request log shows; "" = not logged (no device)
    const QString device = QString::fromStdString(kOutageDevice);
    const QString form = QStringLiteral("application/x-www-form-urlencoded");
    const QString jsonType = QStringLiteral("application/json");
    const QString day = QStringLiteral("/malvero-marketing/marketingFeign/getTaskTimeList");
    // The logged path keeps the date but drops the mac parameter, since the log already belongs to
    // that device.
    QTest::newRow("day document") << "GET" << day + "?dateStr=2024-05-09&mac=" + device << QByteArray() << QString()
                                  << 200 << day + "?dateStr=2024-05-09";
    const QString legacy = QStringLiteral("/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew");
    QTest::newRow("legacy document") << "POST" << legacy << ("serialnumber=" + device).toUtf8() << form << 200
                                     << legacy;
    const QString config = QStringLiteral("/api/boss/marketing/equipmentpush/v2/querytonvaleconfig");
    QTest::newRow("configuration") << "POST" << config
                                   << ("deviceVersion=4.1.4&enterprise_id=12&serialnumber=" + device).toUtf8() << form
                                   << 200 << config;
    const QString report = QStringLiteral("/malvero-marketing/marketingFeign/sendMsgCallback");
    QTest::newRow("play report") << "POST" << report
                                 << QByteArray::fromStdString(json { { "errorResult", "" },
                                        { "pushTime", "2024-05-06 10:00:00" }, { "remark", "" }, { "resultCode", "0" },
                                        { "serialNumber", kOutageDevice }, { "serialVersion", "4.1.4" },
                                        { "storeCode", 101 },
                                        { "storeName", "" } }.dump())
                                 << jsonType << 200 << report;
    const QString unbind = QStringLiteral("/malvero-marketing/marketingNoToken/clientDeleteTonvale");
    // If the outage let this request through, the binding would be gone. The test therefore checks
    // the store while the outage is on.
    QTest::newRow("unbinding") << "POST" << unbind
                               << QByteArray::fromStdString(json { { "deviceMac", kOutageDevice },
                                      { "password", md5("demo1234") },
                                      { "userName", "demo" } }.dump())
                               << jsonType << 200 << unbind;
    QTest::newRow("media") << "GET"
                           << "/media/11.wav" << QByteArray() << QString() << 200 << QString();
    // Gives 503 during the outage and 404 after it, so the outage must be decided before the file
    // is looked for.
    QTest::newRow("update file") << "GET"
                                 << "/updates/NoSuchSetup.run" << QByteArray() << QString() << 404 << QString();
}

void TestDemoPlatform::httpOutage()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, type);
    QFETCH(int, status);
    QFETCH(QString, logged);
    // init() does not touch this device and the unbinding row removes its binding, so each row
    // binds it anew.
    _platform->state().bind(kOutageDevice, 101);
    const auto request = [&] {
        return method == QLatin1String("GET") ? get(path.toStdString())
                                              : post(path.toStdString(), body.toStdString(), type.toStdString());
    };
    // Returns a copy, as the report is local to the lambda. Without a logged request it gives
    // null, and at() on that throws instead of passing quietly.
    const auto lastRequest = [this] {
        const auto report = _platform->state().report(kOutageDevice);
        return report && !report->at("requests").empty() ? report->at("requests").back() : json();
    };
    const auto fetched = [this] { return _platform->state().report(kOutageDevice)->at("fetchedDates"); };
    // Taken before the outage begins: the refused day query must not be counted as a fetched date.
    const json fetchedBefore = fetched();

    Reply r = postJson("/admin/api/outage", { { "http", true } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("http"), json(true));
    r = request();
    QCOMPARE(r.status, 503);
    QVERIFY(r.body.size() < 100);
    // Rows without a device in the request have no log to look into.
    if (!logged.isEmpty()) {
        const json entry = lastRequest();
        QCOMPARE(entry.at("status"), json(503));
        QCOMPARE(entry.at("code"), json("outage"));
        QCOMPARE(entry.at("path"), json(logged.toStdString()));
    }
    QCOMPARE(fetched(), fetchedBefore);
    // Shows that a refused request had no effect, which matters most for the unbinding row.
    QCOMPARE(_platform->state().storeOf(kOutageDevice), std::optional<int>(101));
    // The admin side stays up.
    QCOMPARE(get("/").status, 200);
    QCOMPARE(get("/admin/api/devices/" + kOutageDevice).status, 200);
    QCOMPARE(get("/admin/api/outage").parsed(),
        json({ { "http", true }, { "gateway", false }, { "taskInformation", false }, { "playReport", false } }));

    // cleanup() would do this too, but the outage has to end here so that the same request can be
    // repeated and get its normal answer.
    QCOMPARE(postJson("/admin/api/outage", { { "http", false } }).status, 200);
    r = request();
    QCOMPARE(r.status, status);
    if (!logged.isEmpty())
        QCOMPARE(lastRequest().at("status"), json(status));
}

void TestDemoPlatform::gatewayOutage()
{
    const QString device = QString::fromStdString(kDevice);
    _platform->state().bind(kDevice, 101);
    auto push = connectGateway(device, 12, 101, token(device));
    // The same device holds one channel of each kind at once, so the outage must close both and
    // not just the push channel.
    auto binding = connectGateway(device, -1, -1, token(device));
    QSignalSpy pushClosed(push.get(), &QWebSocket::disconnected);
    QSignalSpy bindingClosed(binding.get(), &QWebSocket::disconnected);
    QTRY_COMPARE(channels("pushChannels"), 1);
    QTRY_COMPARE(channels("bindingChannels"), 1);
    QTRY_COMPARE(push->state(), QAbstractSocket::ConnectedState);
    QTRY_COMPARE(binding->state(), QAbstractSocket::ConnectedState);

    Reply r = postJson("/admin/api/outage", { { "gateway", true } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.parsed().at("gateway"), json(true));
    QCOMPARE(r.parsed().at("http"), json(false));
    // Counts all channels the switch closed. It is 2 only if the tests before have closed theirs,
    // which is why they wait for their counts to reach 0.
    QCOMPARE(r.parsed().at("closedChannels"), json(2));
    QTRY_COMPARE(pushClosed.count(), 1);
    QTRY_COMPARE(bindingClosed.count(), 1);
    // The "going away" code sets an outage apart from a refused token, which closes with the
    // policy code.
    QCOMPARE(push->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QCOMPARE(binding->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    // Compared once without polling: by the time both clients have seen the close, the platform
    // must no longer count the channels.
    QCOMPARE(channels("pushChannels"), 0);
    QCOMPARE(channels("bindingChannels"), 0);
    // To the sender of a push an outage looks the same as a device that is offline: 409 with
    // nothing delivered.
    r = postJson("/admin/api/push", { { "deviceId", kDevice }, { "msgType", "8226" } });
    QCOMPARE(r.status, 409);
    QCOMPARE(r.parsed().at("delivered"), json(0));
    QVERIFY(r.parsed().at("error").is_string());
    // The HTTP side is not touched.
    QCOMPARE(get("/malvero-marketing/marketingFeign/getTaskTimeList?mac=" + kDevice).status, 200);

    // A new channel is refused at the handshake: it never opens.
    auto refused = connectGateway(device, 12, 101, token(device));
    // Both spies are made before any events run, so a connection that opened for just a moment
    // would be caught as well.
    QSignalSpy refusedOpened(refused.get(), &QWebSocket::connected);
    QSignalSpy refusedClosed(refused.get(), &QWebSocket::disconnected);
    QTRY_COMPARE(refusedClosed.count(), 1);
    QCOMPARE(refusedOpened.count(), 0);
    QCOMPARE(channels("pushChannels"), 0);

    // Back in service: a device's next attempt gets its channel, and pushes reach it.
    QCOMPARE(postJson("/admin/api/outage", { { "gateway", false } }).status, 200);
    // A new socket stands for the device's next attempt; the ones closed by the outage are not
    // reopened.
    auto again = connectGateway(device, 12, 101, token(device));
    QSignalSpy received(again.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(channels("pushChannels"), 1);
    QTRY_COMPARE(again->state(), QAbstractSocket::ConnectedState);
    r = postJson("/admin/api/push", { { "deviceId", kDevice }, { "msgType", "8226" } });
    QCOMPARE(r.status, 200);
    QTRY_COMPARE(received.count(), 1);
    again->close();
    QTRY_COMPARE(channels("pushChannels"), 0);
}

// Runs the tests under a plain QCoreApplication, without a display. That gives the event loop
// which offThread(), the sockets and the QTRY macros depend on.
QTEST_GUILESS_MAIN(TestDemoPlatform)
#include "tst_demoplatform.moc"
