// The application controller's decisions that need no running program: the
// push dispatcher with every message type, the binding message, the id of a
// pushed insert resource, the update decision and the date rollover. The
// dispatcher works on a real task flow; the services are a fake that records
// what reaches them.
#include "App/pushdispatcher.h"
#include "App/taskflow.h"
#include "PlayContorller/stru_task.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "fakeservices.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>

namespace {
// Shared by the cases, as a Qt message handler is a plain function and can't reach the test
// object. init() and enter() clear it, so a case sees just the lines its own step logged.
QStringList g_log;

void captureLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug lines are left out: a row that expects no warnings still passes when the code logs at
    // debug level. Info and above count.
    if (type != QtDebugMsg)
        g_log.append(message);
}

// The msg text of a 9004 push. One dispatch row replaces the exact text "taskTypeId":3 in it; with
// other spacing the replacement would find nothing and that row would send a valid element.
const char kInsertElement[]
    = "{\"taskNames\":\"Flash sale\",\"taskTypeName\":\"Promotion\",\"taskTypeId\":3,\"randomFlag\":0,"
      "\"loopFlag\":1,\"loopCycle\":2,\"startTime\":\"20:00\",\"endTime\":\"23:59\","
      "\"loopResourceDtoList\":[],\"taskResourceDtoList\":[{\"resourceId\":6002,\"resourcesName\":\"Flash sale\","
      "\"resourcesUrl\":\"http://127.0.0.1/media/6002.wav\",\"resourceBroadcastDuration\":3}]}";

// The msg travels as JSON text inside a JSON string, so it is encoded twice: push("8221",
// "{\"taskId\":\"77\"}") yields {"msg":"{\"taskId\":\"77\"}","msgType":"8221"}. A broken msg
// therefore still leaves the outer message readable.
QString push(const QString &type, const QString &msg)
{
    return QString::fromStdString(
        nlohmann::json { { "msgType", type.toStdString() }, { "msg", msg.toStdString() } }.dump());
}

QString fixture(const char *name)
{
    QFile file(QStringLiteral(TONVALE_SOURCE_DIR "/tests/TaskDocuments/fixtures/") + QLatin1String(name));
    // Ends the whole run: QVERIFY can't be used in a function that returns a value, and an empty
    // text would look like a document that fails to parse.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return QString::fromUtf8(file.readAll());
}

// Keeps the rest of the document and empties just its task list, so it is still a valid document,
// for a day without tasks.
QString withoutTasks()
{
    nlohmann::json document = nlohmann::json::parse(fixture("new.json").toStdString());
    document["tonvaleTaskTimeDtoList"] = nlohmann::json::array();
    return QString::fromStdString(document.dump());
}

// The day of the fixtures' new document.
const QDate kDay(2024, 5, 10);
} // namespace

// Each data row gets its own directory, settings, fakes, flow and dispatcher from init(), so
// nothing a row applies carries over. Checks read two records: the shared call log of the fakes
// and g_log.
class TestPushDispatcher : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Declared in the order they build on each other; cleanup() takes them down the other way
    // round.
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<FakeServices> _services;
    std::unique_ptr<TaskFlow> _flow;
    std::unique_ptr<PushDispatcher> _dispatcher;

    // The state the task flow starts a case in: "none" (no document yet, so
    // the legacy flow is in use and no new-format task in force) or "new" (a
    // new-format document applied).
    void enter(const QString &state)
    {
        // The document goes through the flow's real parser, so "new" depends on the fixture
        // staying valid. "none" is simply what init() leaves.
        if (state == QLatin1String("new"))
            _flow->onRegister(fixture("new.json"));
        // Checks that the flow really is in the named state. A failure here leaves enter() alone,
        // not the calling case, but the case is still marked as failed.
        QCOMPARE(_flow->newTaskInForce(), state == QLatin1String("new"));
        QCOMPARE(_flow->currentDate().isNull(), state != QLatin1String("new"));
        // Applying the document calls services and may log. Both records are emptied, so the
        // expected lists hold what the dispatched message causes and nothing of the set-up.
        _services->take();
        g_log.clear();
    }

private slots:
    // captureLog passes nothing on, so while it is installed a message is seen just where a
    // failing check prints g_log.
    void initTestCase() { qInstallMessageHandler(captureLog); }
    void cleanupTestCase()
    {
        qInstallMessageHandler(nullptr);
        Clock::setSource({});
    }
    void init()
    {
        // Stands at 10:00 on the fixtures' day before the flow is built. The expected "post
        // 2024-05-10" and "restore 2024-05-10" rely on this date.
        Clock::setSource([] { return QDateTime(kDay, QTime(10, 0)); });
        _dir = std::make_unique<QTemporaryDir>();
        // The device settings get an INI file in the temporary directory too, so a run neither
        // reads nor changes those of the machine.
        _settings = std::make_unique<Settings>(_dir->filePath("system.ini"),
            QSharedPointer<QSettings>::create(_dir->filePath("device.ini"), QSettings::IniFormat));
        _settings->setDownloadFilePath(_dir->filePath("music"));
        QVERIFY(QDir().mkpath(_dir->filePath("music")));
        _services = std::make_unique<FakeServices>();
        // Must follow setDownloadFilePath above: the fake then names the same music folder as the
        // settings the flow works with.
        _services->tasks.folder = _settings->getDownloadFilePath();
        _flow = std::make_unique<TaskFlow>(
            *_settings, _services->queries, _services->tasks, _services->inserts, _services->device, _dir->path());
        _dispatcher = std::make_unique<PushDispatcher>(
            *_flow, _services->tasks, _services->inserts, _services->device, _services->upkeep);
        // Drops what building the objects logged; binding() doesn't go through enter() and relies
        // on this.
        g_log.clear();
    }
    void cleanup()
    {
        // Users go before what they use: the dispatcher before the flow, the flow before the
        // services and settings. The directory goes last, as QSettings may still write its file
        // when it is destroyed.
        _dispatcher.reset();
        _flow.reset();
        _services.reset();
        _settings.reset();
        _dir.reset();
        Clock::setSource({});
    }

    // An empty calls list is a check too: the message must reach no service apart from downloads.
    void dispatch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("state"); // see enter()
        QTest::addColumn<QStringList>("calls"); // what reaches the services, downloads left out
        QTest::addColumn<QStringList>("warnings"); // the start of each line logged, in order

        const QString legacy = fixture("legacy_pushed.json");
        const QString doc = fixture("new.json");
        const QStringList none;
        // A pushed legacy document lacks the nested form; the parser says so.
        const QStringList legacyForm { "解析默认任务失败", "解析任务失败" };
        // Logged for broken JSON as well as for a value of the wrong type, despite its wording:
        // "{broken" and a numeric taskId both give it. Just the start is compared, as the rest is
        // the exception's own text.
        const QStringList jsonError { "json catch,type_error:" };
        // "[1]" is valid JSON but no object, and is refused with these same two lines.
        const QStringList notJson { "解析数据不是json", "解析任务失败" };
        // Legacy task documents and removals count only while no new document is in force.
        QTest::newRow("8220 legacy in force")
            << push("8220", legacy) << "none" << QStringList { "update 2" } << legacyForm;
        QTest::newRow("8224 legacy in force")
            << push("8224", legacy) << "none" << QStringList { "update 2" } << legacyForm;
        // No legacyForm lines here, though the same document logs them in the "none" state: it is
        // dropped before it is parsed.
        QTest::newRow("8220 new in force") << push("8220", legacy) << "new" << none << none;
        QTest::newRow("8220 parse fails") << push("8220", "[1]") << "none" << none << notJson;
        QTest::newRow("8221 legacy in force")
            << push("8221", "{\"taskId\":\"77\"}") << "none" << QStringList { "remove 77" } << none;
        // Leading digits count and the rest is ignored, so "12abc" removes task 12.
        QTest::newRow("8221 atoi") << push("8221", "{\"taskId\":\"12abc\"}") << "none" << QStringList { "remove 12" }
                                   << none;
        QTest::newRow("8221 new in force") << push("8221", "{\"taskId\":\"77\"}") << "new" << none << none;
        QTest::newRow("8221 taskId a number") << push("8221", "{\"taskId\":77}") << "none" << none << jsonError;
        // The trailing 0 is the tooltip status as a number. The mark for the next start is set
        // before the user is told of it.
        const QStringList clear { "clear cache at next start", "notify 下次重启后清除缓存 0" };
        QTest::newRow("8226") << push("8226", "") << "new" << clear << none;
        QTest::newRow("8226 without msg") << QString("{\"msgType\":\"8226\"}") << "new" << clear << none;
        // Updates: only a newer version with an address is installed.
        const QStringList install { "update from http://h/s.run" };
        const QStringList config { "config" };
        // The fake reports 4.1.4 as installed, so 4.1.5 is newer. When there is nothing to
        // install, the dispatcher asks for the configuration instead, as the rows with config
        // show.
        QTest::newRow("8227 newer") << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.5\"}") << "new"
                                    << install << none;
        QTest::newRow("8227abc newer") << push("8227abc", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.5\"}") << "new"
                                       << install << none;
        QTest::newRow("8227 equal") << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.4\"}") << "new"
                                    << config << none;
        // Dotted versions compare part by part: 4.2 is newer than 4.1.4,
        // 3.9.10 older (not 3910 against 414).
        QTest::newRow("8227 4.2 is newer")
            << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.2\"}") << "new" << install << none;
        QTest::newRow("8227 3.9.10 is older")
            << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"3.9.10\"}") << "new" << config << none;
        QTest::newRow("8227 empty url") << push("8227", "{\"url\":\"\",\"version\":\"4.1.5\"}") << "new" << config
                                        << none;
        // The second line logged is the refused msg itself. Unlike an older version, an unreadable
        // update message doesn't lead to a configuration query.
        QTest::newRow("8227 not an object")
            << push("8227", "[1]") << "new" << none << QStringList { "update message is not json object", "[1]" };
        QTest::newRow("8227 version a number")
            << push("8227", "{\"url\":\"u\",\"version\":415}") << "new" << none << jsonError;
        // New task documents.
        QTest::newRow("9001 legacy flow")
            << push("9001", doc) << "none" << QStringList { "release legacy", "post 2024-05-10" } << none;
        // Compare the row above: from the legacy flow the same document is not handed on; the
        // legacy query is released and the day's tasks are asked for. With a new document in force
        // it is applied directly.
        QTest::newRow("9001 applied") << push("9001", doc) << "new" << QStringList { "update 2" } << none;
        // The empty list is still handed on, which replaces the earlier tasks, and then the flow
        // falls back to the legacy query.
        QTest::newRow("9001 no task") << push("9001", withoutTasks()) << "new"
                                      << QStringList { "update 0", "start legacy" } << none;
        // A refused document changes nothing: no update reaches the services and the legacy query
        // is not started.
        QTest::newRow("9001 invalid") << push("9001", "[1]") << "new" << none << notJson;
        // Insert material.
        QTest::newRow("9002")
            << push("9002",
                   "{\"msgUrl\":\"https://cdn.example.com/ad/spring-sale.mp3\","
                   "\"taskName\":\"Spring\"}")
            << "new" << QStringList { "fetch resource -1599045 Spring https://cdn.example.com/ad/spring-sale.mp3" }
            << none;
        // A null name is replaced by a default one, while a missing msgUrl, two rows down, fails.
        // The id stays the same as above because it depends on the URL alone.
        QTest::newRow("9002 taskName null")
            << push("9002", "{\"msgUrl\":\"https://cdn.example.com/ad/spring-sale.mp3\",\"taskName\":null}") << "new"
            << QStringList { "fetch resource -1599045 插播 https://cdn.example.com/ad/spring-sale.mp3" } << none;
        QTest::newRow("9002 broken msg") << push("9002", "{broken") << "new" << none << jsonError;
        QTest::newRow("9002 no msgUrl") << push("9002", "{\"taskName\":\"x\"}") << "new" << none << jsonError;
        QTest::newRow("9004") << push("9004", kInsertElement) << "new" << QStringList { "fetch task -9004 Flash sale" }
                              << none;
        QTest::newRow("9004 type id null")
            << push("9004", QString(kInsertElement).replace("\"taskTypeId\":3", "\"taskTypeId\":null")) << "new" << none
            << jsonError;
        // What is ignored or dropped.
        const QStringList notObject { "parse json is null or not object" };
        // A numeric type is ignored without a log line, whereas a msg of the wrong type, in the
        // last row, is logged as an error.
        QTest::newRow("msgType a number") << QString("{\"msgType\":8220,\"msg\":\"{}\"}") << "none" << none << none;
        QTest::newRow("unknown type") << push("1234", doc) << "none" << none << none;
        QTest::newRow("8228 on the push channel") << push("8228", "") << "none" << none << none;
        QTest::newRow("no msgType") << QString("{\"msg\":\"x\"}") << "none" << none << none;
        QTest::newRow("not an object") << QString("[1,2]") << "none" << none << notObject;
        QTest::newRow("null") << QString("null") << "none" << none << notObject;
        QTest::newRow("broken text") << QString("{\"msgType\":\"9002\",") << "none" << none << jsonError;
        QTest::newRow("msg not text") << QString("{\"msgType\":\"9001\",\"msg\":{}}") << "new" << none << jsonError;
    }

    void dispatch()
    {
        QFETCH(QString, text);
        QFETCH(QString, state);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, warnings);
        enter(state);
        _dispatcher->dispatch(text);
        QCOMPARE(withoutDownloads(_services->take()), calls);
        // The sizes must match before the loop: QVERIFY2 returns on failure, which keeps
        // g_log.at(i) within range.
        QVERIFY2(g_log.size() == warnings.size(), qPrintable(g_log.join('\n')));
        for (int i = 0; i < warnings.size(); ++i)
            QVERIFY2(g_log.at(i).startsWith(warnings.at(i)), qPrintable(g_log.join('\n')));
    }

    // Dated with the new document in force.
    void pushedInsertTask()
    {
        enter("new");
        _dispatcher->dispatch(push("9004", kInsertElement));
        QCOMPARE(_services->inserts.inserted.size(), 1);
        const stru_Task &t = *_services->inserts.inserted.first();
        QCOMPARE(t.id, -9004);
        QVERIFY(t.isNewTask);
        QVERIFY(!t.isClose);
        QVERIFY(!t.isDefault);
        QCOMPARE(t.taskTypeId, 3);
        QCOMPARE(t.taskTypeName, QString("Promotion"));
        QVERIFY(t.isLoop);
        QCOMPARE(t.loopCycle, 2);
        // The element has no field for this or for the play way below; both come out as 1.
        QCOMPARE(t.loopPlayNumber, 1);
        QCOMPARE(t.loopPlayWay, 1);
        // All seven days are set, so the weekday never rules the task out; its one-day date range
        // limits it.
        QCOMPARE(t.weekdays, QVector<bool>(7, true));
        QCOMPARE(t.startDate, kDay);
        QCOMPARE(t.endDate, kDay);
        QCOMPARE(t.timeSlots.size(), 1);
        QCOMPARE(t.timeSlots[0]->start, QTime(20, 0));
        // The element says "23:59", and the slot runs to the last second of that minute. The start
        // gets no such addition: "20:00" stays 20:00:00.
        QCOMPARE(t.timeSlots[0]->end, QTime(23, 59, 59));
        QCOMPARE(t.resources.size(), 1);
        QCOMPARE(t.resources[0]->id, 6002);
        QCOMPARE(t.resources[0]->duration, 3);
    }

    void binding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bound");
        QTest::addColumn<QString>("warning");
        QTest::newRow("8228") << "{\"msg\":\"\",\"msgType\":\"8228\"}" << true << "";
        QTest::newRow("8228 trailing text") << "{\"msgType\":\"8228x\"}" << true << "";
        QTest::newRow("other type") << "{\"msgType\":\"9001\",\"msg\":\"\"}" << false << "";
        QTest::newRow("type a number") << "{\"msgType\":8228}" << false << "";
        QTest::newRow("not an object") << "\"8228\"" << false << "parse json is null or not object";
        QTest::newRow("broken") << "{\"msgType\":" << false << "json catch,type_error:";
    }

    // Bound: the tasks are asked for at once and the binding channel closes.
    void binding()
    {
        QFETCH(QString, text);
        QFETCH(bool, bound);
        QFETCH(QString, warning);
        _dispatcher->dispatchBinding(text);
        // The order counts: the tasks are requested before the channel is stopped. The log is
        // compared unfiltered, so a download call would fail the row as well.
        const QStringList expected = bound ? QStringList { "restore 2024-05-10", "binding stop" } : QStringList();
        QCOMPARE(_services->take(), expected);
        if (warning.isEmpty())
            QVERIFY(g_log.isEmpty());
        else
            QVERIFY2(!g_log.isEmpty() && g_log.first().startsWith(warning), qPrintable(g_log.join('\n')));
    }

    // The id is the last six hex digits of the URL's digest, negated: for the https row 186645 hex
    // is 1599045, hence -1599045. The 9002 rows of dispatch_data expect that same id.
    void insertResourceId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("id");
        // Digests computed outside Qt (Python hashlib, Latin-1 bytes).
        QTest::newRow("demo media") << "http://127.0.0.1:18080/media/6002.wav" << -10514259; // ...44A06F53
        QTest::newRow("https") << "https://cdn.example.com/ad/spring-sale.mp3" << -1599045; // ...05186645
        QTest::newRow("empty") << "" << -16269950; // D41D8CD98F00B204E9800998ECF8427E
        // The accented letters must be hashed as one byte each; hashing the UTF-8 bytes would give
        // another id.
        QTest::newRow("latin-1") << QString::fromUtf8("http://x/été.mp3") << -2573921; // ...DAE8274661
    }

    void insertResourceId()
    {
        QFETCH(QString, url);
        QFETCH(int, id);
        QCOMPARE(PushDispatcher::insertResourceId(url), id);
        // Six hex digits hold at most FFFFFF, which is 16777215. Zero is possible, when those
        // digits are all 0.
        QVERIFY(id <= 0 && id >= -16777215);
    }

    // Reads a number the way atoi does: leading blanks are skipped, reading stops at the first
    // non-digit, and text without a number gives 0.
    void messageType_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("plain") << "9002" << 9002;
        QTest::newRow("letters after") << "8227abc" << 8227;
        QTest::newRow("blank before") << " 9001" << 9001;
        QTest::newRow("letters") << "abc" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void messageType()
    {
        QFETCH(QString, text);
        QFETCH(int, type);
        QCOMPARE(PushDispatcher::messageType(text), type);
    }

    // The next day is asked for from 23:55:00 until midnight. 22:56 shows that the minute alone
    // doesn't decide, and an offset of 1 means the flow has already moved on to tomorrow.
    void rollover_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<int>("currentDateOffset"); // days from today; 99 = null
        QTest::addColumn<bool>("haveQuery");
        QTest::addColumn<bool>("asks");
        QTest::newRow("23:54:59") << QTime(23, 54, 59) << 0 << true << false;
        QTest::newRow("23:55:00") << QTime(23, 55, 0) << 0 << true << true;
        QTest::newRow("23:56") << QTime(23, 56, 0) << 0 << true << true;
        QTest::newRow("23:59:59") << QTime(23, 59, 59) << 0 << true << true;
        QTest::newRow("00:00") << QTime(0, 0, 0) << 0 << true << false;
        QTest::newRow("22:56") << QTime(22, 56, 0) << 0 << true << false;
        QTest::newRow("23:56 deferred already") << QTime(23, 56, 0) << 1 << true << false;
        QTest::newRow("23:56 legacy flow") << QTime(23, 56, 0) << 99 << true << false;
        QTest::newRow("23:56 no query object") << QTime(23, 56, 0) << 0 << false << false;
    }

    // Asked at every status tick (20 s): it logs nothing itself, the status
    // tick says once which day it asks for.
    void rollover()
    {
        QFETCH(QTime, now);
        QFETCH(int, currentDateOffset);
        QFETCH(bool, haveQuery);
        QFETCH(bool, asks);
        // The last day of a year, so that "tomorrow" has to carry over into the next month and
        // year.
        const QDate today(2026, 12, 31);
        Clock::setSource([=]() { return QDateTime(today, now); });
        const QDate current = currentDateOffset == 99 ? QDate() : today.addDays(currentDateOffset);
        const QDate date = TaskFlow::rolloverQueryDate(haveQuery, current);
        // A null date means that nothing is to be asked for.
        QCOMPARE(date, asks ? QDate(2027, 1, 1) : QDate());
        QVERIFY2(g_log.isEmpty(), qPrintable(g_log.join('\n')));
        Clock::setSource({});
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPushDispatcher)
#include "tst_pushdispatcher.moc"
