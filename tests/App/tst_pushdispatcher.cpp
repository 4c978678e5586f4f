// The application controller's decisions that need no running program: the
// push dispatcher with every message type, the binding message, the id of a
// pushed insert resource, the update decision and the date rollover.
#include "App/pushdispatcher.h"
#include "App/taskflow.h"
#include "PlayContorller/stru_task.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "Util/clock.h"

#include <QTest>
#include <nlohmann/json.hpp>

namespace {
// What the code under test logged since init() last emptied it; a row without an expected warning
// requires it to stay empty.
QStringList g_log;

// A plain function with a global list, because Qt's message handler is a function pointer and
// cannot capture the test object.
void captureLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug output is free to change without failing a row; info, warning and critical messages
    // all count.
    if (type != QtDebugMsg)
        g_log.append(message);
}

// The insert task a 9004 push carries as its msg. The expected values in pushedInsertTask() come
// from here, and one row of dispatch_data() replaces a piece of this exact text, so changes must
// be made in step.
const char kInsertElement[]
    = "{\"taskNames\":\"Flash sale\",\"taskTypeName\":\"Promotion\",\"taskTypeId\":3,\"randomFlag\":0,"
      "\"loopFlag\":1,\"loopCycle\":2,\"startTime\":\"20:00\",\"endTime\":\"23:59\","
      "\"loopResourceDtoList\":[],\"taskResourceDtoList\":[{\"resourceId\":6002,\"resourcesName\":\"Flash sale\","
      "\"resourcesUrl\":\"http://127.0.0.1/media/6002.wav\",\"resourceBroadcastDuration\":3}]}";

// Wraps a message the way the push channel sends it: msg is a string that itself holds JSON, so
// dump() escapes its quotes. Rows that need a malformed or incomplete wrapper write the text by
// hand instead.
QString push(const QString &type, const QString &msg)
{
    return QString::fromStdString(
        nlohmann::json { { "msgType", type.toStdString() }, { "msg", msg.toStdString() } }.dump());
}
} // namespace

// Each test builds a short-lived dispatcher from hooks(), feeds it one text and compares the
// recorded calls and log lines with its table. Only the parser of insert tasks is real; documents,
// updates and removals end in hooks that write a line.
class TestPushDispatcher : public QObject
{
    Q_OBJECT

    QStringList _calls;
    // The answers the hooks give. init() does not reset these, so a test that depends on one has
    // to set it, as dispatch() does for its four columns.
    bool _newTaskInForce = false;
    bool _legacyFlow = false;
    bool _legacyResult = true;
    // What parsing a new document returns: 0 for applied, -1 for no task in it, which leads to the
    // legacy flow, and 1 for an invalid document, which leads to a warning.
    int _newResult = 0;
    QString _version = QStringLiteral("4.1.4");
    QSharedPointer<stru_Task> _insertTask;
    QSharedPointer<stru_Resources> _insertResource;
    TaskDocumentParser *_parser = nullptr;

    // The lambdas read the fields when they are called, not when they are made, so a value set
    // before the dispatch counts. They capture this and must not outlive the test object.
    PushDispatcher::Hooks hooks()
    {
        PushDispatcher::Hooks h;
        h.newTaskInForce = [this] { return _newTaskInForce; };
        h.legacyFlowInUse = [this] { return _legacyFlow; };
        h.parseLegacyDocument = [this](const QString &t) {
            _calls << "legacy:" + t;
            return _legacyResult;
        };
        h.parseNewDocument = [this](const QString &t) {
            _calls << "new:" + t;
            return _newResult;
        };
        // Goes through the real parser, so an element it cannot read throws out of this hook and
        // the dispatcher's own handling of JSON errors is tested with it.
        h.buildInsertTask = [this](const QString &element) {
            return _parser->pushedInsertTask(nlohmann::json::parse(element.toStdString()));
        };
        h.returnToNewFlow = [this] { _calls << "returnToNewFlow"; };
        h.switchToLegacyFlow = [this] { _calls << "switchToLegacyFlow"; };
        h.removeTask = [this](int id) { _calls << QStringLiteral("removeTask:%1").arg(id); };
        h.clearAtNextStart = [this] { _calls << "clearAtNextStart"; };
        h.ourVersion = [this] { return _version; };
        h.startUpdate = [this](const QString &url, const QString &) { _calls << "startUpdate:" + url; };
        h.queryConfiguration = [this] { _calls << "queryConfiguration"; };
        h.insertResource = [this](QSharedPointer<stru_Resources> r) {
            _insertResource = r;
            _calls << QStringLiteral("insertResource:%1:%2:%3").arg(r->id).arg(r->name, r->url);
        };
        // The task is kept besides its line, so that pushedInsertTask() can look at every field
        // after the dispatcher is gone.
        h.insertTask = [this](QSharedPointer<stru_Task> t) {
            _insertTask = t;
            _calls << QStringLiteral("insertTask:%1:%2").arg(t->id).arg(t->name);
        };
        h.bound = [this] { _calls << "bound"; };
        return h;
    }

private slots:
    // Installed once for the whole run, which also keeps the expected warnings out of the test
    // output; init() empties the list before each row.
    void initTestCase() { qInstallMessageHandler(captureLog); }
    void cleanupTestCase()
    {
        qInstallMessageHandler(nullptr);
        // A failed check in rollover() returns before its own reset, so the real clock is restored
        // here as well.
        Clock::setSource({});
    }
    void init()
    {
        _calls.clear();
        g_log.clear();
        _insertTask.reset();
        _insertResource.reset();
        // A new parser for each row, so a date set by one test does not reach the next. Its own
        // hooks stay empty.
        _parser = new TaskDocumentParser(TaskDocumentParser::Hooks(), this);
    }
    // The parser has this object as parent, but without the delete one would pile up per row until
    // the end of the run.
    void cleanup() { delete _parser; }

    // Each row gives the text, the four hook answers, the calls expected in order, and the start
    // of the expected warning, empty for none.
    void dispatch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("newTaskInForce");
        QTest::addColumn<bool>("legacyFlow");
        QTest::addColumn<bool>("legacyResult");
        QTest::addColumn<int>("newResult");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("warning");

        // The content does not matter: the parse hooks just record the text, which shows that msg
        // arrives unchanged.
        const QString doc = QStringLiteral("{\"doc\":1}");
        const QStringList none;
        // Legacy task documents and removals count only while no new document is in force.
        QTest::newRow("8220 legacy in force")
            << push("8220", doc) << false << true << true << 0 << QStringList { "legacy:" + doc } << "";
        QTest::newRow("8224 legacy in force")
            << push("8224", doc) << false << true << true << 0 << QStringList { "legacy:" + doc } << "";
        // Dropped without a call and without a warning: a legacy document arriving now is normal,
        // not an error.
        QTest::newRow("8220 new in force") << push("8220", doc) << true << false << true << 0 << none << "";
        QTest::newRow("8220 parse fails")
            << push("8220", doc) << false << true << false << 0 << QStringList { "legacy:" + doc } << "解析任务失败";
        QTest::newRow("8221 legacy in force") << push("8221", "{\"taskId\":\"77\"}") << false << true << true << 0
                                              << QStringList { "removeTask:77" } << "";
        // The id is read from its leading digits, so "12abc" removes task 12.
        QTest::newRow("8221 atoi") << push("8221", "{\"taskId\":\"12abc\"}") << false << true << true << 0
                                   << QStringList { "removeTask:12" } << "";
        QTest::newRow("8221 new in force")
            << push("8221", "{\"taskId\":\"77\"}") << true << false << true << 0 << none << "";
        // The id must be text. A JSON number ends in the type error, and no task is removed.
        QTest::newRow("8221 taskId a number")
            << push("8221", "{\"taskId\":77}") << false << true << true << 0 << none << "json catch,type_error:";
        QTest::newRow("8226") << push("8226", "") << true << false << true << 0 << QStringList { "clearAtNextStart" }
                              << "";
        // This type needs no msg at all, so its absence must not raise the JSON error that the
        // last row expects for a msg of the wrong type.
        QTest::newRow("8226 without msg") << QString("{\"msgType\":\"8226\"}") << true << false << true << 0
                                          << QStringList { "clearAtNextStart" } << "";
        // Updates: only a newer version with an address is installed.
        QTest::newRow("8227 newer") << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.5\"}") << true
                                    << false << true << 0 << QStringList { "startUpdate:http://h/s.run" } << "";
        // The letters after the digits do not change the type: "8227abc" is handled as 8227.
        QTest::newRow("8227abc newer") << push("8227abc", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.5\"}") << true
                                       << false << true << 0 << QStringList { "startUpdate:http://h/s.run" } << "";
        // A version that is not newer starts no update but has the configuration queried instead;
        // the rows with an older version and with an empty address end the same way.
        QTest::newRow("8227 equal") << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.1.4\"}") << true
                                    << false << true << 0 << QStringList { "queryConfiguration" } << "";
        // Dotted versions compare part by part: 4.2 is newer than 4.1.4,
        // 3.9.10 older (not 3910 against 414).
        QTest::newRow("8227 4.2 is newer") << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"4.2\"}") << true
                                           << false << true << 0 << QStringList { "startUpdate:http://h/s.run" } << "";
        QTest::newRow("8227 3.9.10 is older")
            << push("8227", "{\"url\":\"http://h/s.run\",\"version\":\"3.9.10\"}") << true << false << true << 0
            << QStringList { "queryConfiguration" } << "";
        QTest::newRow("8227 empty url") << push("8227", "{\"url\":\"\",\"version\":\"4.1.5\"}") << true << false << true
                                        << 0 << QStringList { "queryConfiguration" } << "";
        QTest::newRow("8227 not an object")
            << push("8227", "[1]") << true << false << true << 0 << none << "update message is not json object";
        // Here the version is the JSON number 415, not text. The message is given up as a whole,
        // without the configuration query that an older version leads to.
        QTest::newRow("8227 version a number") << push("8227", "{\"url\":\"u\",\"version\":415}") << true << false
                                               << true << 0 << none << "json catch,type_error:";
        // New task documents.
        QTest::newRow("9001 legacy flow")
            << push("9001", doc) << false << true << true << 0 << QStringList { "returnToNewFlow" } << "";
        QTest::newRow("9001 applied") << push("9001", doc) << true << false << true << 0 << QStringList { "new:" + doc }
                                      << "";
        // The order counts: the document is parsed first, and its result -1 then causes the switch
        // to the legacy flow.
        QTest::newRow("9001 no task") << push("9001", doc) << true << false << true << -1
                                      << QStringList { "new:" + doc, "switchToLegacyFlow" } << "";
        // Result 1 brings the warning but no switch: an invalid document leaves the flow as it is.
        QTest::newRow("9001 invalid") << push("9001", doc) << true << false << true << 1 << QStringList { "new:" + doc }
                                      << "解析任务失败";
        // Insert material.
        QTest::newRow("9002")
            << push("9002",
                   "{\"msgUrl\":\"https://cdn.example.com/ad/spring-sale.mp3\","
                   "\"taskName\":\"Spring\"}")
            << true << false << true << 0
            << QStringList { "insertResource:-1599045:Spring:https://cdn.example.com/ad/spring-sale.mp3" } << "";
        // A null name is allowed and replaced by a fixed text; the id stays the same as in the row
        // before, because it comes from the address alone.
        QTest::newRow("9002 taskName null")
            << push("9002", "{\"msgUrl\":\"https://cdn.example.com/ad/spring-sale.mp3\",\"taskName\":null}") << true
            << false << true << 0
            << QStringList { "insertResource:-1599045:插播:https://cdn.example.com/ad/spring-sale.mp3" } << "";
        QTest::newRow("9002 broken msg") << push("9002", "{broken") << true << false << true << 0 << none
                                         << "json catch,type_error:";
        QTest::newRow("9002 no msgUrl") << push("9002", "{\"taskName\":\"x\"}") << true << false << true << 0 << none
                                        << "json catch,type_error:";
        QTest::newRow("9004") << push("9004", kInsertElement) << true << false << true << 0
                              << QStringList { "insertTask:-9004:Flash sale" } << "";
        // If the searched text no longer occurred in the element, replace() would change nothing
        // and the row would fail with an insertTask call.
        QTest::newRow("9004 type id null")
            << push("9004", QString(kInsertElement).replace("\"taskTypeId\":3", "\"taskTypeId\":null")) << true << false
            << true << 0 << none << "json catch,type_error:";
        // What is ignored or dropped.
        QTest::newRow("msgType a number")
            << QString("{\"msgType\":8220,\"msg\":\"{}\"}") << false << true << true << 0 << none << "";
        QTest::newRow("unknown type") << push("1234", doc) << false << true << true << 0 << none << "";
        // 8228 has a meaning on the binding channel, see binding(); here it is ignored like an
        // unknown type.
        QTest::newRow("8228 on the push channel") << push("8228", "") << false << true << true << 0 << none << "";
        QTest::newRow("no msgType") << QString("{\"msg\":\"x\"}") << false << true << true << 0 << none << "";
        QTest::newRow("not an object") << QString("[1,2]") << false << true << true << 0 << none
                                       << "parse json is null or not object";
        QTest::newRow("null") << QString("null") << false << true << true << 0 << none
                              << "parse json is null or not object";
        // A syntax error is logged with the same "type_error" prefix as a wrong type, so the
        // prefix alone does not tell them apart.
        QTest::newRow("broken text") << QString("{\"msgType\":\"9002\",") << false << true << true << 0 << none
                                     << "json catch,type_error:";
        QTest::newRow("msg not text") << QString("{\"msgType\":\"9001\",\"msg\":{}}") << true << false << true << 0
                                      << none << "json catch,type_error:";
    }

    void dispatch()
    {
        QFETCH(QString, text);
        QFETCH(bool, newTaskInForce);
        QFETCH(bool, legacyFlow);
        QFETCH(bool, legacyResult);
        QFETCH(int, newResult);
        QFETCH(QStringList, calls);
        QFETCH(QString, warning);
        _newTaskInForce = newTaskInForce;
        _legacyFlow = legacyFlow;
        _legacyResult = legacyResult;
        _newResult = newResult;
        // The dispatcher lives for this one statement, so no row can depend on what an earlier one
        // dispatched.
        PushDispatcher(hooks()).dispatch(text);
        // Compares the whole list, so an extra call, a missing one or another order fails the row.
        QCOMPARE(_calls, calls);
        if (warning.isEmpty()) {
            QVERIFY2(g_log.isEmpty(), qPrintable(g_log.join('\n')));
        } else {
            // The number of log lines is exact too. An update message that is not an object logs
            // two, and the one in the table must come first.
            QCOMPARE(g_log.size(), warning == "update message is not json object" ? 2 : 1);
            QVERIFY2(g_log.first().startsWith(warning), qPrintable(g_log.first()));
        }
    }

    void pushedInsertTask()
    {
        // Set before the dispatch, because the element carries no date: the task gets the parser's
        // current day as both its first and its last day.
        _parser->setCurrentDate(QDate(2026, 5, 4));
        PushDispatcher(hooks()).dispatch(push("9004", kInsertElement));
        QVERIFY(_insertTask);
        const stru_Task &t = *_insertTask;
        QCOMPARE(t.id, -9004);
        QVERIFY(t.isNewTask);
        QVERIFY(!t.isClose);
        QVERIFY(!t.isDefault);
        QCOMPARE(t.taskTypeId, 3);
        QCOMPARE(t.taskTypeName, QString("Promotion"));
        QVERIFY(t.isLoop);
        QCOMPARE(t.loopCycle, 2);
        // The element names neither of these two values, so they show what a pushed task gets by
        // default, as do the seven weekdays below.
        QCOMPARE(t.loopPlayNumber, 1);
        QCOMPARE(t.loopPlayWay, 1);
        QCOMPARE(t.weekdays, QVector<bool>(7, true));
        QCOMPARE(t.startDate, QDate(2026, 5, 4));
        QCOMPARE(t.endDate, QDate(2026, 5, 4));
        QCOMPARE(t.timeSlots.size(), 1);
        QCOMPARE(t.timeSlots[0]->start, QTime(20, 0));
        // The end includes its last minute: "23:59" becomes 23:59:59, while the start "20:00"
        // stays at 20:00:00.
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
        // Has no msg either, so the type alone decides on this channel.
        QTest::newRow("8228 trailing text") << "{\"msgType\":\"8228x\"}" << true << "";
        QTest::newRow("other type") << "{\"msgType\":\"9001\",\"msg\":\"\"}" << false << "";
        // A numeric type is ignored without a warning, as on the push channel; just the text form
        // counts.
        QTest::newRow("type a number") << "{\"msgType\":8228}" << false << "";
        QTest::newRow("not an object") << "\"8228\"" << false << "parse json is null or not object";
        QTest::newRow("broken") << "{\"msgType\":" << false << "json catch,type_error:";
    }

    void binding()
    {
        QFETCH(QString, text);
        QFETCH(bool, bound);
        QFETCH(QString, warning);
        // Uses the second entry point of the dispatcher, for which 8228 is the one type in this
        // table that calls bound.
        PushDispatcher(hooks()).dispatchBinding(text);
        QCOMPARE(_calls, bound ? QStringList { "bound" } : QStringList());
        if (warning.isEmpty())
            QVERIFY(g_log.isEmpty());
        else
            QVERIFY2(!g_log.isEmpty() && g_log.first().startsWith(warning), qPrintable(g_log.join('\n')));
    }

    void insertResourceId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("id");
        // Digests computed outside Qt (Python hashlib, Latin-1 bytes).
        QTest::newRow("demo media") << "http://127.0.0.1:18080/media/6002.wav" << -10514259; // ...44A06F53
        QTest::newRow("https") << "https://cdn.example.com/ad/spring-sale.mp3" << -1599045; // ...05186645
        // The id is the negated value of the digest's last six hex digits: F8427E is 16269950, so
        // the empty address gives -16269950.
        QTest::newRow("empty") << "" << -16269950; // D41D8CD98F00B204E9800998ECF8427E
        // In Latin-1 each é is one byte, in UTF-8 two, so this row fails if the digest is taken
        // over the UTF-8 bytes.
        QTest::newRow("latin-1") << QString::fromUtf8("http://x/été.mp3") << -2573921; // ...DAE8274661
    }

    void insertResourceId()
    {
        QFETCH(QString, url);
        QFETCH(int, id);
        QCOMPARE(PushDispatcher::insertResourceId(url), id);
        // Six hex digits reach at most FFFFFF, which is 16777215. Negated, the id is not above
        // zero.
        QVERIFY(id <= 0 && id >= -16777215);
    }

    void messageType_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("plain") << "9002" << 9002;
        // Reading stops at the first character that is not a digit; leading blanks are skipped,
        // and a text without leading digits gives 0.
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

    void rollover_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<int>("currentDateOffset"); // days from today; 99 = null
        QTest::addColumn<bool>("haveQuery");
        QTest::addColumn<bool>("asks");
        QTest::newRow("23:54:59") << QTime(23, 54, 59) << 0 << true << false;
        // The window opens exactly at 23:55:00, one second after the row before, and stays open to
        // the end of the day.
        QTest::newRow("23:55:00") << QTime(23, 55, 0) << 0 << true << true;
        QTest::newRow("23:56") << QTime(23, 56, 0) << 0 << true << true;
        QTest::newRow("23:59:59") << QTime(23, 59, 59) << 0 << true << true;
        QTest::newRow("00:00") << QTime(0, 0, 0) << 0 << true << false;
        // Same minute as a row that asks, but an hour earlier: the minute alone must not decide.
        QTest::newRow("22:56") << QTime(22, 56, 0) << 0 << true << false;
        // The current date is already tomorrow, so the next day is not asked for a second time.
        QTest::newRow("23:56 deferred already") << QTime(23, 56, 0) << 1 << true << false;
        // A null date stands for the legacy flow, which has no day of its own to move on from.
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
        // The last day of a year, so the expected next day also crosses the month and the year:
        // 2027-01-01.
        const QDate today(2026, 12, 31);
        Clock::setSource([=]() { return QDateTime(today, now); });
        const QDate current = currentDateOffset == 99 ? QDate() : today.addDays(currentDateOffset);
        const QDate date = TaskFlow::rolloverQueryDate(haveQuery, current);
        // A null date means that nothing is to be asked, and two null dates compare equal.
        QCOMPARE(date, asks ? QDate(2027, 1, 1) : QDate());
        QVERIFY2(g_log.isEmpty(), qPrintable(g_log.join('\n')));
        Clock::setSource({});
    }
};

QTEST_GUILESS_MAIN(TestPushDispatcher)
#include "tst_pushdispatcher.moc"
