/*
 * Feeds fixture and hand-made documents to the task document parser and the cache file helper,
 * then compares return values, calls on fake services, warnings and files on disk. A parser test
 * typically builds a Recorder, gives its fakes to a parser, connects the parser's redelivery
 * signal and parses; the Recorder then shows what was handed on and in which order. Two pieces of
 * state are global: the captured warnings, emptied before each test or data row, and the clock
 * source, dropped after it. Functions ending in _data fill the rows for the test of the same name.
 * Clean-up and timer tests move a fake clock, since the ages and midnights they need cannot be
 * waited for.
 */
#include "PlayContorller/stru_task.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "Util/clock.h"
#include "fakeservices.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utime.h>

using json = nlohmann::json;
using TaskList = QList<QSharedPointer<stru_Task>>;

namespace {
// Filled by captureMessage while the tests run. Several tests compare the whole list, so one
// additional warning from the parser fails them even when the result is right.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Keeps warnings for comparison instead of printing them and drops debug and info messages.
// Critical and fatal messages still reach the handler that was there before, so the text of a
// qFatal in readFixture is not swallowed.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings.append(message);
    else if (g_previousHandler && type != QtDebugMsg && type != QtInfoMsg)
        g_previousHandler(type, context, message);
}

// The "json:" warning repeats the whole document; only its start is compared.
QStringList warningHeads()
{
    // Replaces the two JSON error warnings by their fixed beginnings, so the expected lists depend
    // neither on the wording of the JSON library's exception nor on the document text. Every other
    // warning is compared in full.
    QStringList heads;
    for (const QString &warning : qAsConst(g_warnings)) {
        if (warning.startsWith(QLatin1String("json catch,err:")))
            heads.append(QStringLiteral("json catch,err:"));
        else if (warning.startsWith(QLatin1String("json:")))
            heads.append(QStringLiteral("json:"));
        else
            heads.append(warning);
    }
    return heads;
}

// Gives the fixture's bytes unchanged. A fixture that cannot be opened ends the whole run through
// qFatal: QVERIFY cannot be used here, because it leaves the function with a plain return and this
// one returns a value.
QByteArray readFixture(const QString &name)
{
    QFile file(QStringLiteral(TONVALE_TEST_DATA_DIR "/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// A fixture with a JSON patch (RFC 6902) applied; "raw:" gives the text as is.
QByteArray document(const QString &fixture, const QString &patch)
{
    // Raw text has to leave before the JSON parse below, since several rows pass text that is not
    // JSON and the parse would throw in the test itself. "raw:{}" gives "{}" and "raw:" alone
    // gives an empty document.
    if (fixture.startsWith(QLatin1String("raw:")))
        return fixture.mid(4).toUtf8();
    // The patch is applied to the parsed fixture and the result written out again. A remove or
    // replace for a path the fixture does not have throws, so a mistyped path cannot pass as an
    // unchanged document.
    json doc = json::parse(readFixture(fixture).toStdString());
    if (!patch.isEmpty())
        doc = doc.patch(json::parse(patch.toStdString()));
    // dump() without arguments writes no spaces or line breaks. boundsRefuseTheDocument relies on
    // that when it searches the text for a key followed directly by its colon and bracket.
    return QByteArray::fromStdString(doc.dump());
}

// "D50:901,902,903" for a default task 50 with three resources; loop
// resources follow after "/".
QString summary(const TaskList &tasks)
{
    // Tasks are joined with "|" and the colon is written even without resources, so a bare task 71
    // reads "71:". The slash appears only when there are loop resources: "11:101,102/801,802". An
    // empty task list gives an empty string, which the tables keep apart from "-".
    QStringList parts;
    for (const auto &task : tasks) {
        QStringList ids;
        for (const auto &resource : task->resources)
            ids.append(QString::number(resource->id));
        QString part = (task->isDefault ? QStringLiteral("D") : QString()) + QString::number(task->id)
            + QLatin1Char(':') + ids.join(QLatin1Char(','));
        if (!task->loopResources.isEmpty()) {
            QStringList loops;
            for (const auto &resource : task->loopResources)
                loops.append(QString::number(resource->id));
            part += QLatin1Char('/') + loops.join(QLatin1Char(','));
        }
        parts.append(part);
    }
    return parts.join(QLatin1Char('|'));
}

// Sets access and modification time through utime, which counts whole seconds, so the milliseconds
// of the given time are lost. The status-change time becomes the real present. A failed QCOMPARE
// leaves just this helper: the test is marked as failed, but its caller runs on.
void setOld(const QString &path, const QDateTime &when)
{
    struct utimbuf times;
    times.actime = when.toSecsSinceEpoch();
    times.modtime = when.toSecsSinceEpoch();
    QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
}

// Everything the parser hands on, on the shared fakes (one log, in order),
// and the documents it holds back, when they come back at their midnight.
struct Recorder
{
    // Has to stay above the two fakes: members are initialised in the order of declaration and
    // both fakes are built from this list.
    QStringList events;
    FakePlayTasks tasks { events };
    FakeDevice device { events };
    QStringList redelivered;
    // Runs after the text was recorded, for a test that wants to react to a redelivery. Empty
    // unless a test sets it, hence the check before the call.
    std::function<void(const QString &)> onRedeliver;

    // Connects a lambda that holds this Recorder's address and has no context object, so the
    // connection lasts as long as the parser. The Recorder must therefore outlive the parser; the
    // tests get this by declaring the Recorder first.
    void watch(TaskDocumentParser &parser)
    {
        QObject::connect(&parser, &TaskDocumentParser::documentDue, [this](const QString &text) {
            events.append(QStringLiteral("redeliver"));
            redelivered.append(text);
            if (onRedeliver)
                onRedeliver(text);
        });
    }

    // Which parser handed each task list on.
    QList<TaskDocumentParser::DocumentFormat> formats() const
    {
        // The fake keeps one flag for each task list it was given, in call order: true stands for
        // a list from the new parser, false for one from the legacy parser. A document that is
        // held back adds no entry.
        QList<TaskDocumentParser::DocumentFormat> out;
        for (const bool replaced : tasks.replacedDefault)
            out << (replaced ? TaskDocumentParser::DocumentFormat::New : TaskDocumentParser::DocumentFormat::Legacy);
        return out;
    }
};
} // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data runs
// first and fills the table, then the test itself runs once for each row. init and cleanup
// surround each of these runs, so rows do not share warnings or clock.
class TestTaskDocuments : public QObject
{
    Q_OBJECT

private slots:
    // The handler is installed once for the whole run and the previous one is kept, both for
    // passing messages on and for putting it back at the end.
    void initTestCase() { g_previousHandler = qInstallMessageHandler(captureMessage); }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void init() { g_warnings.clear(); }
    // The clock source is global. This also runs after a test that failed and returned early, so a
    // frozen date cannot leak into the next test, for instance into the legacy rows, which set no
    // clock.
    void cleanup() { Clock::setSource(nullptr); }

    void legacyDocument_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("tasks"); // "-" when nothing is handed on
        QTest::addColumn<QStringList>("warnings");

        // Order counts in these lists. The parser looks for the nested default list, the nested
        // tasks, the pushed default list and the pushed tasks, in that order, and logs one warning
        // for each list it does not find; the row with the empty object shows all four.
        const QStringList noPushed { "解析下发默认任务失败", "解析下发任务失败" };
        const QStringList noNested { "解析默认任务失败", "解析任务失败" };
        const QStringList jsonError { "json catch,err:", "json:" };
        // The elements of a default list become the resources of one default task, here 52 with
        // three of them. It comes first in the list, ahead of the custom tasks 11 and 12.
        const QString nested = "D52:901,902,903|11:101,102/801,802|12:103";

        QTest::newRow("nested form logs the two pushed-form warnings") << "legacy_nested.json"
                                                                       << "" << true << nested << noPushed;
        QTest::newRow("pushed form logs the two nested-form warnings") << "legacy_pushed.json"
                                                                       << "" << true << "D60:911|21:201" << noNested;
        // With all four lists present nothing is logged, and the result holds two default tasks,
        // 52 and 70, in one list. The pushed task 71 has no resource list at all, which is
        // accepted and gives "71:".
        QTest::newRow("both forms: nested default, nested tasks, pushed default, pushed tasks")
            << "legacy_nested.json"
            << R"([{"op":"add","path":"/isDefaultTaskOpen","value":1},
                   {"op":"add","path":"/defaultTaskInfo","value":[{"resource_id":5,"resources_name":"p",
                     "resources_url":"u","default_task_id":70}]},
                   {"op":"add","path":"/taskList","value":[{"playtaskInfo":{"id":71,"playtask_name":"p",
                     "is_close":0,"is_random":0,"is_loop":0,"play_effect":0,"mission_cycle":"1",
                     "start_date":"2024-01-01","end_date":"2024-01-02"}}]}])"
            << true << nested + "|D70:5|71:" << QStringList();
        // A wrong type at this level costs only the entry: task 11 goes and 12 stays. One level
        // deeper, at a field inside playtaskInfo, a wrong type fails the whole document, as the
        // rows on the task name and is_close show.
        QTest::newRow("playtaskInfo as a string drops the entry only")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/customTask/0/playtaskInfo","value":"11"}])" << true
            << "D52:901,902,903|12:103" << noPushed;
        // The entry goes without a warning of its own: the two logged are those for the absent
        // nested form.
        QTest::newRow("entry without playtaskInfo is dropped")
            << "legacy_pushed.json"
            << R"([{"op":"remove","path":"/taskList/0/playtaskInfo"}])" << true << "D60:911" << noNested;
        // The default task was readable, yet nothing is handed on. The parser has to finish
        // building the complete list before it calls the services, or half a document would come
        // into force.
        QTest::newRow("loop list without loop_cycle fails the document")
            << "legacy_nested.json"
            << R"([{"op":"remove","path":"/customTask/0/loopResourceList/0/loop_cycle"}])" << false << "-" << jsonError;
        // The second element gets text where a number belongs and the document still passes, so
        // beyond the first element not even the type is looked at.
        QTest::newRow("loop_cycle is read from the first loop element only")
            << "legacy_nested.json"
            << R"([{"op":"add","path":"/customTask/0/loopResourceList/1/loop_cycle","value":"not read"}])" << true
            << nested << noPushed;
        QTest::newRow("empty loop list needs no loop_cycle")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/customTask/0/loopResourceList","value":[]}])" << true
            << "D52:901,902,903|11:101,102|12:103" << noPushed;
        // The path ending in "/-" appends to the array, so the number 3 follows two valid loop
        // resources and still brings the document down.
        QTest::newRow("loop element that is not an object fails the document")
            << "legacy_nested.json"
            << R"([{"op":"add","path":"/customTask/0/loopResourceList/-","value":3}])" << false << "-" << jsonError;
        QTest::newRow("missing task id fails the document")
            << "legacy_nested.json"
            << R"([{"op":"remove","path":"/customTask/2/playtaskInfo/id"}])" << false << "-" << jsonError;
        // Null is a wrong type for a task field, while for dep_id further down it means that there
        // is nothing to pass on.
        QTest::newRow("null task name fails the document")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/customTask/0/playtaskInfo/playtask_name",
                                          "value":null}])"
            << false << "-" << jsonError;
        // Numbers are not read from text here, although booleans are accepted as 0 or 1. A
        // resource duration is more lenient: unreadable text gives 0, see legacyTaskFields.
        QTest::newRow("number given as text fails the document")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/customTask/0/playtaskInfo/is_close","value":"0"}])" << false << "-"
            << jsonError;
        QTest::newRow("missing resource url fails the document")
            << "legacy_nested.json"
            << R"([{"op":"remove","path":"/customTask/0/resources/2/resources_url"}])" << false << "-" << jsonError;
        // Four warnings in this order: the parser has already logged the two absent nested lists
        // when it reaches the pushed default list and fails there.
        QTest::newRow("missing default_task_id fails the document")
            << "legacy_pushed.json"
            << R"([{"op":"remove","path":"/defaultTaskInfo/0/default_task_id"}])" << false << "-"
            << noNested + jsonError;
        QTest::newRow("isDefaultTaskOpen missing beside a default list fails the document")
            << "legacy_pushed.json"
            << R"([{"op":"remove","path":"/isDefaultTaskOpen"}])" << false << "-" << noNested + jsonError;
        // The flag is read only together with a default list. Without that list its absence is no
        // error, just one more warning for the list itself, and task 21 is handed on alone.
        QTest::newRow("isDefaultTaskOpen is not needed without a default list")
            << "legacy_pushed.json"
            << R"([{"op":"remove","path":"/isDefaultTaskOpen"},{"op":"remove","path":"/defaultTaskInfo"}])" << true
            << "21:201" << QStringList { "解析默认任务失败", "解析任务失败", "解析下发默认任务失败" };
        QTest::newRow("defaultTask without a list logs and goes on")
            << "legacy_nested.json"
            << R"([{"op":"remove","path":"/defaultTask/defaultTaskInfo"}])" << true << "11:101,102/801,802|12:103"
            << QStringList { "解析默认任务失败", "解析下发默认任务失败", "解析下发任务失败" };
        // There is no element to take default_task_id from, so the task comes out with the id -2.
        // It is still a default task, and the list still counts as found.
        QTest::newRow("empty default list gives a default task without resources")
            << "legacy_pushed.json"
            << R"([{"op":"replace","path":"/defaultTaskInfo","value":[]}])" << true << "D-2:|21:201" << noNested;
        // An object in place of the array is treated like a list that is not there: the same
        // warning, and the default task is kept.
        QTest::newRow("customTask that is not an array logs and goes on")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/customTask","value":{"a":1}}])" << true << "D52:901,902,903"
            << QStringList { "解析任务失败", "解析下发默认任务失败", "解析下发任务失败" };
        QTest::newRow("store name of the wrong type fails the document")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/dep_name","value":12}])" << false << "-" << jsonError;
        QTest::newRow("store id null is skipped")
            << "legacy_nested.json"
            << R"([{"op":"replace","path":"/dep_id","value":null}])" << true << nested << noPushed;
        // An empty list is handed on, which differs from handing on nothing: the result is true
        // and updateTask is called once, so the tasks in force are replaced by none.
        QTest::newRow("empty object hands on an empty list")
            << "raw:{}"
            << "" << true << ""
            << QStringList { "解析默认任务失败", "解析任务失败", "解析下发默认任务失败", "解析下发任务失败" };
        // Valid JSON that is no object gets a single warning of its own instead of the pair for a
        // JSON error.
        QTest::newRow("array is not a document") << "raw:[1,2]"
                                                 << "" << false << "-" << QStringList { "解析数据不是json" };
        QTest::newRow("text is not JSON") << "raw:{\"dep_name\":"
                                          << "" << false << "-" << jsonError;
        QTest::newRow("comments are not JSON") << "raw:{} // note"
                                               << "" << false << "-" << jsonError;
    }

    // Checks three things for each row: the return value, the exact warnings in order, and what
    // reached the services.
    void legacyDocument()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, patch);
        QFETCH(bool, result);
        QFETCH(QString, tasks);
        QFETCH(QStringList, warnings);

        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        // The temporary byte array lives until the end of the full expression, so the pointer
        // stays valid for the whole call. Taking it into a variable first would leave it dangling.
        QCOMPARE(parser.parsePlayTask(document(fixture, patch).constData()), result);
        QCOMPARE(warningHeads(), warnings);
        if (tasks == "-") {
            QVERIFY(recorder.tasks.updates.isEmpty());
            QVERIFY(recorder.tasks.appended.isEmpty());
        } else {
            // The whole list goes over in one updateTask call, and the same tasks in the same
            // order must have been queued for download.
            QCOMPARE(recorder.tasks.updates.size(), 1);
            QCOMPARE(summary(recorder.tasks.updates.first()), tasks);
            QCOMPARE(summary(recorder.tasks.appended), tasks);
        }
    }

    void legacyTaskFields()
    {
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.parsePlayTask(readFixture("legacy_nested.json").constData()));
        // A list with one element also shows that the setter was called once and not repeated.
        QCOMPARE(recorder.device.storeNames, QStringList { "Riverside Store" });
        QCOMPARE(recorder.device.depIds, QList<int> { 301 });
        QCOMPARE(recorder.device.deviceNames, QStringList { "Front counter PC" });
        QCOMPARE(recorder.device.enterpriseIds, QList<int> { 77 });

        // value(0) gives an empty list when no update arrived, so the size check below reports the
        // failure; at(0) would stop the program.
        const TaskList tasks = recorder.tasks.updates.value(0);
        QCOMPARE(tasks.size(), 3);
        const auto defaultTask = tasks.at(0);
        QVERIFY(defaultTask->isDefault);
        QCOMPARE(defaultTask->name, QStringLiteral("默认任务"));
        QCOMPARE(defaultTask->isClose, false);
        QCOMPARE(defaultTask->resources.at(0)->name, QStringLiteral("Calm morning"));
        QCOMPARE(defaultTask->resources.at(0)->url, QStringLiteral("http://127.0.0.1/media/901.mp3"));
        QCOMPARE(defaultTask->resources.at(0)->duration, 180);
        QCOMPARE(defaultTask->resources.at(1)->duration, 0); // "n/a" is not a number
        QCOMPARE(defaultTask->resources.at(2)->duration, 0); // absent
        QVERIFY(defaultTask->timeSlots.isEmpty());
        // The default task has seven weekday flags like the others, all false, and no time slots.
        QCOMPARE(defaultTask->weekdays, QVector<bool>(7, false));

        const auto opening = tasks.at(1);
        QCOMPARE(opening->id, 11);
        QCOMPARE(opening->name, QStringLiteral("Opening hours"));
        QCOMPARE(opening->isDefault, false);
        QCOMPARE(opening->isClose, false);
        QCOMPARE(opening->isRandom, true);
        QCOMPARE(opening->isLoop, true); // a boolean where a number is read
        QCOMPARE(opening->playEffect, 1);
        QCOMPARE(opening->isNewTask, false);
        QCOMPARE(opening->loopCycle, 3);
        QCOMPARE(opening->loopPlayNumber, 1);
        QCOMPARE(opening->loopPlayWay, 1);
        // One flag per day of the week, starting with Monday: the weekend task below has just the
        // last two set.
        QCOMPARE(opening->weekdays, (QVector<bool> { true, false, true, false, true, false, false }));
        QCOMPARE(opening->startDate, QDate(2024, 5, 1));
        QCOMPARE(opening->endDate, QDate(2024, 5, 31));
        QCOMPARE(opening->timeSlots.size(), 2); // the string element is skipped
        QCOMPARE(opening->timeSlots.at(0)->start, QTime(9, 0));
        QCOMPARE(opening->timeSlots.at(0)->end, QTime(12, 0));
        QCOMPARE(opening->timeSlots.at(1)->end, QTime(23, 59, 59));
        QCOMPARE(opening->loopResources.at(0)->duration, 15);
        QCOMPARE(opening->loopResources.at(1)->name, QStringLiteral("Member day"));
        QCOMPARE(opening->resources.at(0)->duration, 200);

        const auto weekend = tasks.at(2);
        QCOMPARE(weekend->isClose, true);
        QCOMPARE(weekend->isRandom, false);
        QCOMPARE(weekend->weekdays, (QVector<bool> { false, false, false, false, false, true, true }));
        QVERIFY(weekend->timeSlots.isEmpty()); // no timeList
        QCOMPARE(weekend->loopCycle, 0);

        // A second Recorder and parser keep the calls for the pushed document apart from those
        // already counted.
        Recorder pushed;
        TaskDocumentParser pushedParser(pushed.tasks, pushed.device, QString());
        pushed.watch(pushedParser);
        QVERIFY(pushedParser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        // isDefaultTaskOpen 1 is taken over unchanged: the default task is closed.
        QCOMPARE(pushed.tasks.updates.value(0).value(0)->isClose, true);
        // No store id is passed on for this document, not even a 0.
        QVERIFY(pushed.device.depIds.isEmpty());
    }

    // The three elements of the default list make one task with three resources, not three tasks.
    void threeDefaultElements()
    {
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.parsePlayTask(readFixture("legacy_nested.json").constData()));
        const auto defaultTask = recorder.tasks.updates.value(0).value(0);
        QCOMPARE(defaultTask->resources.size(), 3);
        QCOMPARE(defaultTask->id, 52);
    }

    // Numbers are converted to int in a fixed way: fractions are cut toward zero and values
    // outside the range stop at its nearest end. Converting 1e300 to int directly would be
    // undefined behaviour in C++, so the range has to be checked first.
    void numberReads_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("integer") << "301" << 301;
        QTest::newRow("true counts as 1") << "true" << 1;
        QTest::newRow("false counts as 0") << "false" << 0;
        QTest::newRow("real number is cut") << "2.9" << 2;
        QTest::newRow("negative real number is cut") << "-2.9" << -2;
        QTest::newRow("double beyond int saturates") << "1e300" << std::numeric_limits<int>::max();
        QTest::newRow("negative double beyond int saturates") << "-1e300" << std::numeric_limits<int>::min();
        // This is 2^64 - 1, which fits only an unsigned 64-bit number. Read as signed it would be
        // -1 instead of the largest int.
        QTest::newRow("unsigned beyond int saturates") << "18446744073709551615" << std::numeric_limits<int>::max();
        // This is -2^63. Keeping its low 32 bits would give 0, so a plain narrowing shows up here.
        QTest::newRow("negative integer beyond int saturates")
            << "-9223372036854775808" << std::numeric_limits<int>::min();
    }

    // Sends the same value through both parsers, as dep_id in a legacy document and as
    // enterpriseId in a new one.
    void numberReads()
    {
        QFETCH(QString, value);
        QFETCH(int, expected);
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.parsePlayTask(QStringLiteral("{\"dep_id\":%1}").arg(value).toUtf8().constData()));
        // The result is -1 because the document has no task list. The enterprise id must have been
        // passed on all the same, so the device values are handled before the tasks are looked at.
        QCOMPARE(parser.parseNewPlayTask(QStringLiteral("{\"enterpriseId\":%1}").arg(value).toUtf8().constData()), -1);
        QCOMPARE(recorder.device.depIds, QList<int> { expected });
        QCOMPARE(recorder.device.enterpriseIds, QList<int> { expected });
    }

    // The fixture is dated 2024-05-10 and the rows move the clock around it. Result 0 stands for
    // applied or held back, -1 for a document without tasks and 1 for one that cannot be used.
    void newDocument_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("updated"); // -1: updateTask not called; else the list size
        QTest::addColumn<bool>("inForce");
        QTest::addColumn<QStringList>("warnings");

        const QDate day(2024, 5, 10);
        const QStringList jsonError { "json catch,err:", "json:" };
        QTest::newRow("dated today") << "new.json"
                                     << "" << day << 0 << 2 << true << QStringList();
        QTest::newRow("dated yesterday is applied") << "new.json"
                                                    << "" << day.addDays(1) << 0 << 2 << true << QStringList();
        // Held back also returns 0, so the caller cannot tell it from applied by the result; the
        // missing update and the flag that stays false show the difference.
        QTest::newRow("dated tomorrow is held back") << "new.json"
                                                     << "" << day.addDays(-1) << 0 << -1 << false << QStringList();
        // No tasks gives -1, but updateTask is still called with an empty list, so the tasks
        // played so far are cleared.
        QTest::newRow("empty task list") << "new.json"
                                         << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":[]}])" << day
                                         << -1 << 0 << false << QStringList();
        QTest::newRow("null task list") << "new.json"
                                        << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":null}])" << day
                                        << -1 << 0 << false << QStringList();
        QTest::newRow("legacy document has no task list") << "legacy_nested.json"
                                                          << "" << day << -1 << 0 << false << QStringList();
        // The date is checked before the task list: the same empty list gives -1 today and 0 when
        // it is dated tomorrow.
        QTest::newRow("empty tomorrow document is held back too")
            << "new.json"
            << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":[]}])" << day.addDays(-1) << 0 << -1
            << false << QStringList();
        QTest::newRow("taskTypeId missing") << "new.json"
                                            << R"([{"op":"remove","path":"/tonvaleTaskTimeDtoList/0/taskTypeId"}])"
                                            << day << 1 << -1 << false << jsonError;
        // The key has to exist, but its value may be null. Removing it, as in the row before,
        // fails the document.
        QTest::newRow("taskTypeId null") << "new.json"
                                         << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList/0/taskTypeId",
                                               "value":null}])"
                                         << day << 0 << 2 << true << QStringList();
        QTest::newRow("taskTypeName missing") << "new.json"
                                              << R"([{"op":"remove","path":"/tonvaleTaskTimeDtoList/1/taskTypeName"}])"
                                              << day << 1 << -1 << false << jsonError;
        QTest::newRow("looping task without loopCycle")
            << "new.json"
            << R"([{"op":"remove","path":"/tonvaleTaskTimeDtoList/0/loopCycle"}])" << day << 1 << -1 << false
            << jsonError;
        // Unlike loopCycle in the row before, loopPlayWay may be left out of a looping task.
        QTest::newRow("looping task without loopPlayWay")
            << "new.json"
            << R"([{"op":"remove","path":"/tonvaleTaskTimeDtoList/0/loopPlayWay"}])" << day << 0 << 2 << true
            << QStringList();
        // The bad element sits in the second task and the first one is fine, yet neither is
        // applied.
        QTest::newRow("resource element that is not an object")
            << "new.json"
            << R"([{"op":"add","path":"/tonvaleTaskTimeDtoList/1/taskResourceDtoList/-","value":"x"}])" << day << 1
            << -1 << false << jsonError;
        QTest::newRow("task element that is not an object")
            << "new.json"
            << R"([{"op":"add","path":"/tonvaleTaskTimeDtoList/-","value":5}])" << day << 1 << -1 << false << jsonError;
        // Null and an empty array both count as no tasks and give -1. A non-empty object is
        // neither and is an error.
        QTest::newRow("task list that is not an array")
            << "new.json"
            << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":{"a":{}}}])" << day << 1 << -1 << false
            << jsonError;
        QTest::newRow("startTime missing") << "new.json"
                                           << R"([{"op":"remove","path":"/tonvaleTaskTimeDtoList/1/startTime"}])" << day
                                           << 1 << -1 << false << jsonError;
        QTest::newRow("array is not a document") << "raw:[]"
                                                 << "" << day << 1 << -1 << false << QStringList { "解析数据不是json" };
        QTest::newRow("text is not JSON") << "raw:nonsense"
                                          << "" << day << 1 << -1 << false << jsonError;
        QTest::newRow("empty text") << "raw:"
                                    << "" << day << 1 << -1 << false << jsonError;
    }

    // Runs one row with the clock frozen at noon of the row's day, so neither the real date nor a
    // midnight during the run can change the outcome.
    void newDocument()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, patch);
        QFETCH(QDate, today);
        QFETCH(int, result);
        QFETCH(int, updated);
        QFETCH(bool, inForce);
        QFETCH(QStringList, warnings);

        const QDateTime now(today, QTime(12, 0));
        Clock::setSource([now]() { return now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QCOMPARE(parser.parseNewPlayTask(document(fixture, patch).constData()), result);
        QCOMPARE(warningHeads(), warnings);
        QCOMPARE(parser.newTaskInForce(), inForce);
        // -1 means no call at all and 0 means a call with an empty list; an empty list of updates
        // and a first update of size 0 must not be confused.
        if (updated < 0) {
            QVERIFY(recorder.tasks.updates.isEmpty());
        } else {
            QCOMPARE(recorder.tasks.updates.size(), 1);
            QCOMPARE(recorder.tasks.updates.first().size(), updated);
        }
        // Tasks reach the download queue only when they are applied.
        QCOMPARE(recorder.tasks.appended.size(), result == 0 && updated > 0 ? updated : 0);
    }

    // The clock stands a day after the document's date, so a task dated with today instead of the
    // document's day would be noticed.
    void newTaskFields()
    {
        const QDateTime now(QDate(2024, 5, 11), QTime(8, 0));
        Clock::setSource([now]() { return now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        const QByteArray text = readFixture("new.json");
        QCOMPARE(parser.parseNewPlayTask(text.constData()), 0);
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 10));
        QCOMPARE(recorder.device.storeNames, QStringList { "Riverside Store" });
        QCOMPARE(recorder.device.depIds, QList<int> { 301 });
        QCOMPARE(recorder.device.deviceNames, QStringList { "Front counter PC" });
        QCOMPARE(recorder.device.enterpriseIds, QList<int> { 77 });

        const TaskList tasks = recorder.tasks.updates.value(0);
        QCOMPARE(tasks.size(), 2);
        const auto morning = tasks.at(0);
        const auto evening = tasks.at(1);
        // Ids come from a running count, so the test pins the distance between them and not their
        // values. The second parse at the end must go on counting, not start again.
        QCOMPARE(evening->id, morning->id + 1);
        QCOMPARE(morning->name, QStringLiteral("Morning"));
        QCOMPARE(morning->isNewTask, true);
        QCOMPARE(morning->isDefault, false);
        QCOMPARE(morning->isClose, false);
        QCOMPARE(morning->taskTypeName, QStringLiteral("Music"));
        QCOMPARE(morning->taskTypeId, 4);
        QCOMPARE(morning->isRandom, true);
        QCOMPARE(morning->isLoop, true);
        QCOMPARE(morning->loopCycle, 2);
        QCOMPARE(morning->loopPlayNumber, 1);
        QCOMPARE(morning->loopPlayWay, 2);
        QCOMPARE(morning->playEffect, 0);
        // All seven flags are set: these tasks are bound to one date by startDate and endDate, and
        // the weekday does not narrow that further.
        QCOMPARE(morning->weekdays, QVector<bool>(7, true));
        // Yesterday's document is applied with yesterday's dates.
        QCOMPARE(morning->startDate, QDate(2024, 5, 10));
        QCOMPARE(morning->endDate, QDate(2024, 5, 10));
        QCOMPARE(morning->timeSlots.size(), 1);
        QCOMPARE(morning->timeSlots.at(0)->start, QTime(8, 0));
        QCOMPARE(morning->timeSlots.at(0)->end, QTime(12, 0));
        // The id is put into the expected text because it is not fixed; 301 and 302 are the
        // resources and 701 the loop resource.
        QCOMPARE(summary({ morning }), QStringLiteral("%1:301,302/701").arg(morning->id));
        QCOMPARE(morning->resources.at(0)->name, QStringLiteral("Sunrise"));
        QCOMPARE(morning->resources.at(0)->url, QStringLiteral("http://127.0.0.1/media/301.mp3"));
        QCOMPARE(morning->resources.at(0)->duration, 240);
        QCOMPARE(morning->resources.at(1)->duration, 0); // null
        QCOMPARE(morning->loopResources.at(0)->duration, 12);

        QCOMPARE(evening->taskTypeName, QString());
        QCOMPARE(evening->taskTypeId, 0);
        QCOMPARE(evening->isRandom, false);
        QCOMPARE(evening->isLoop, false);
        QCOMPARE(evening->loopCycle, 0);
        QCOMPARE(evening->loopPlayNumber, 1);
        QCOMPARE(evening->loopPlayWay, 1);
        QCOMPARE(evening->timeSlots.at(0)->end, QTime(23, 59, 59));
        QVERIFY(evening->loopResources.isEmpty());

        // The same document parsed again gets fresh ids.
        QCOMPARE(parser.parseNewPlayTask(text.constData()), 0);
        QCOMPARE(recorder.tasks.updates.value(1).value(0)->id, evening->id + 1);
    }

    // Walks one parser through several documents in a row, since the date and the flag carry over
    // from each document to the next. The order of the steps matters.
    void currentDateAndFlag()
    {
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
        Clock::setSource([now]() { return now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.currentDate().isNull());
        QCOMPARE(parser.parseNewPlayTask(readFixture("new.json").constData()), 0);
        QVERIFY(parser.newTaskInForce());

        // A document without dateStr keeps the date; its tasks get that date.
        QCOMPARE(
            parser.parseNewPlayTask(document("new.json", R"([{"op":"remove","path":"/dateStr"}])").constData()), 0);
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 10));
        QCOMPARE(recorder.tasks.updates.last().first()->startDate, QDate(2024, 5, 10));

        // A failed document keeps the flag; a legacy one clears it.
        QCOMPARE(parser.parseNewPlayTask("{\"tonvaleTaskTimeDtoList\":[1]}"), 1);
        QVERIFY(parser.newTaskInForce());
        QVERIFY(!parser.parsePlayTask("[]"));
        QVERIFY(parser.newTaskInForce());
        QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        QVERIFY(!parser.newTaskInForce());

        // Values passed on before a JSON error stay passed on.
        parser.setCurrentDate(QDate());
        // The single task is an empty object, so parsing fails after deptName and dateStr were
        // read. The date was reset to null just before, so 2024-05-09 can come only from this
        // failed document. It lies before the clock's day, so the document is not held back
        // either.
        QCOMPARE(
            parser.parseNewPlayTask(R"({"deptName":"Kept","dateStr":"2024-05-09","tonvaleTaskTimeDtoList":[{}]})"), 1);
        QCOMPARE(recorder.device.storeNames.last(), QStringLiteral("Kept"));
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 9));
    }

    // The date of the tasks in force, unlike the document date, never runs
    // ahead of them; each parser says which format it handed on.
    void appliedDateAndFormat()
    {
        // Four minutes before midnight: the document for the 10th is due, the one for the 11th is
        // not, and the test is over long before the clock would matter.
        Clock::setSource([]() { return QDateTime(QDate(2024, 5, 10), QTime(23, 56)); });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.appliedDate().isNull());
        QCOMPARE(parser.parseNewPlayTask(readFixture("new.json").constData()), 0);
        QCOMPARE(parser.appliedDate(), QDate(2024, 5, 10));
        // Tomorrow's document is held back: the date moves, the applied one not.
        QCOMPARE(parser.parseNewPlayTask(
                     document("new.json", R"([{"op":"replace","path":"/dateStr","value":"2024-05-11"}])").constData()),
            0);
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 11));
        QCOMPARE(parser.appliedDate(), QDate(2024, 5, 10));
        QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        // A legacy document carries no day, so once it is in force the applied date is null again.
        QVERIFY(parser.appliedDate().isNull());
        using Format = TaskDocumentParser::DocumentFormat;
        // Three documents were accepted but only two are listed, as the one for the 11th was held
        // back and has not reached the services.
        QCOMPARE(recorder.formats(), (QList<Format> { Format::New, Format::Legacy }));
    }

    // Reading a cached legacy document for the names it holds: the tasks
    // parsePlayTask would hand on, nothing handed on, no warning about the
    // form it lacks.
    void readLegacyDocumentChangesNothing_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("tasks");
        QTest::newRow("nested form") << "legacy_nested.json"
                                     << "" << true << "D52:901,902,903|11:101,102/801,802|12:103";
        QTest::newRow("pushed form") << "legacy_pushed.json"
                                     << "" << true << "D60:911|21:201";
        QTest::newRow("broken loop list")
            << "legacy_nested.json"
            << R"([{"op":"remove","path":"/customTask/0/loopResourceList/0/loop_cycle"}])" << false << "";
        QTest::newRow("not an object") << "raw:[1]"
                                       << "" << false << "";
    }

    void readLegacyDocumentChangesNothing()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, patch);
        QFETCH(bool, valid);
        QFETCH(QString, tasks);
        Recorder recorder;
        // The parser is const here, so this compiles only while readLegacyDocument is a const
        // method. No redelivery is watched for.
        const TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        const TaskDocumentParser::LegacyDocument read = parser.readLegacyDocument(document(fixture, patch).constData());
        // A document that is not valid must also come back with an empty task list, which the last
        // two rows expect as an empty summary.
        QCOMPARE(read.valid, valid);
        QCOMPARE(summary(read.tasks), tasks);
        QCOMPARE(recorder.events, QStringList());
        QVERIFY(recorder.device.storeNames.isEmpty() && recorder.device.depIds.isEmpty());
        // Only the warnings about an absent default list are ruled out here. Others may appear;
        // the rows with broken documents are not checked for them.
        QVERIFY(!warningHeads().contains("解析下发默认任务失败") && !warningHeads().contains("解析默认任务失败"));
    }

    // Reading a day document ahead of its day: the tasks as they would be
    // built, dated with its day, and nothing handed on or changed.
    void readNewDocumentChangesNothing_data()
    {
        // date is the day the document itself names, tasksDated the day its tasks carry. They
        // differ for the undated document: its own date stays null and the tasks get the day the
        // caller asked for, 2024-06-01.
        QTest::addColumn<QString>("patch");
        QTest::addColumn<int>("result");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QDate>("tasksDated");
        QTest::addColumn<int>("tasks");
        const QDate fallback(2024, 6, 1);
        QTest::newRow("dated") << R"([{"op":"replace","path":"/dateStr","value":"2024-05-12"}])" << 0
                               << QDate(2024, 5, 12) << QDate(2024, 5, 12) << 2;
        QTest::newRow("undated: the day asked for")
            << R"([{"op":"remove","path":"/dateStr"}])" << 0 << QDate() << fallback << 2;
        QTest::newRow("no tasks") << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":[]}])" << -1
                                  << QDate(2024, 5, 10) << QDate() << 0;
        QTest::newRow("broken task") << R"([{"op":"replace","path":"/tonvaleTaskTimeDtoList","value":[{}]}])" << 1
                                     << QDate(2024, 5, 10) << QDate() << 0;
        // Nothing would be passed to the device here, but a store id of the wrong type still fails
        // the reading, just as it would when the document is applied.
        QTest::newRow("store data of the wrong type")
            << R"([{"op":"replace","path":"/deptId","value":"x"}])" << 1 << QDate(2024, 5, 10) << QDate() << 0;
    }

    void readNewDocumentChangesNothing()
    {
        QFETCH(QString, patch);
        QFETCH(int, result);
        QFETCH(QDate, date);
        QFETCH(QDate, tasksDated);
        QFETCH(int, tasks);
        // The clock stands on the 10th while the first row's document is dated the 12th. Reading
        // ahead must not hold it back: the tasks come out at once and no timer is left behind.
        Clock::setSource([]() { return QDateTime(QDate(2024, 5, 10), QTime(9, 0)); });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        const TaskDocumentParser::NewDocument read
            = parser.readNewDocument(document("new.json", patch).constData(), QDate(2024, 6, 1));
        QCOMPARE(read.result, result);
        // After a result of 1 the date is not part of what is checked, so the date given in those
        // two rows is not compared.
        if (result != 1)
            QCOMPARE(read.date, date);
        QCOMPARE(read.tasks.size(), tasks);
        for (const auto &task : read.tasks)
            QVERIFY(task->startDate == tasksDated && task->endDate == tasksDated);
        QCOMPARE(recorder.events, QStringList());
        QVERIFY(recorder.device.storeNames.isEmpty() && recorder.device.depIds.isEmpty());
        QVERIFY(parser.currentDate().isNull());
        QVERIFY(parser.appliedDate().isNull());
        QVERIFY(!parser.newTaskInForce());
        QCOMPARE(parser.pendingDeferrals(), 0);
    }

    // One file per day beside task_new.json; the days are listed in order,
    // and the ones gone deleted.
    void dayFiles()
    {
        QTemporaryDir dir;
        // The date in the name is written year first, so names sort like the days they stand for.
        QCOMPARE(QFileInfo(TaskCacheFile::dayPath(dir.path(), QDate(2024, 5, 10))).fileName(),
            QStringLiteral("task_new_2024-05-10.json"));
        // Written out of order on purpose, to show that the listing sorts them.
        for (const QDate &day : { QDate(2024, 5, 12), QDate(2024, 5, 9), QDate(2024, 5, 10) })
            QVERIFY(TaskCacheFile::write(TaskCacheFile::dayPath(dir.path(), day), QStringLiteral("{}")));
        // Not day files: other names are never listed or deleted.
        for (const char *name : { "task_new.json", "task_new_2024-13-01.json", "task_new_x.json", "music" })
            QVERIFY(TaskCacheFile::write(dir.filePath(QLatin1String(name)), QStringLiteral("{}")));
        QCOMPARE(TaskCacheFile::cachedDays(dir.path()),
            (QList<QDate> { QDate(2024, 5, 9), QDate(2024, 5, 10), QDate(2024, 5, 12) }));
        // The given day itself stays: the 9th goes, the 10th and the 12th remain.
        TaskCacheFile::removeDaysBefore(dir.path(), QDate(2024, 5, 10));
        QCOMPARE(TaskCacheFile::cachedDays(dir.path()), (QList<QDate> { QDate(2024, 5, 10), QDate(2024, 5, 12) }));
        // A null date removes every day file, not none.
        TaskCacheFile::removeDaysBefore(dir.path(), QDate());
        QCOMPARE(TaskCacheFile::cachedDays(dir.path()), QList<QDate>());
        // The four files with other names survive both removals. One of them looks like a day file
        // but has month 13, so a name counts only if its date exists.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4);
    }

    void handOver_data()
    {
        QTest::addColumn<QString>("fixture");
        // What the queue still holds after it was cut to the named songs: a
        // queue that is not empty no longer stops the clean-up, only the
        // songs still queued stay.
        QTest::addColumn<QSet<int>>("queued");
        QTest::addColumn<bool>("expiredRemoved");
        // File 7771 is the one whose fate changes between rows. Only a queue that still holds 7771
        // keeps it; other numbers in the queue make no difference.
        QTest::newRow("legacy, queue empty") << "legacy_pushed.json" << QSet<int>() << true;
        QTest::newRow("legacy, other files waiting") << "legacy_pushed.json" << QSet<int> { 7773, 9 } << true;
        QTest::newRow("legacy, the old file still queued") << "legacy_pushed.json" << QSet<int> { 7771 } << false;
        QTest::newRow("new, queue empty") << "new.json" << QSet<int>() << true;
        QTest::newRow("new, other files waiting") << "new.json" << QSet<int> { 9 } << true;
        QTest::newRow("new, the old file still queued") << "new.json" << QSet<int> { 7771 } << false;
    }

    // Steps through the hand-over one stage at a time: tasks to the player, downloads queued, then
    // the clean-up after the scans, then the deletion as file work. After each stage it checks
    // that nothing was deleted too early.
    void handOver()
    {
        QFETCH(QString, fixture);
        QFETCH(QSet<int>, queued);
        QFETCH(bool, expiredRemoved);

        QTemporaryDir dir;
        const QString music = dir.filePath("music");
        QDir().mkpath(music);
        // 7771 is old, 7772 not quite, 7773 old but still named somewhere.
        for (const char *name : { "7771", "7772", "7773" })
            QFile(music + "/" + name).open(QIODevice::WriteOnly);
        // The status-change time cannot be set: move "now" forward instead.
        const QDateTime now = QDateTime::currentDateTime().addDays(100);
        // Seen from here the files' status-change time is about 100 days old, so it does not keep
        // them; the modification times set below decide. In real time those times lie in the
        // future, 84 days ahead for a file that counts as 16 days old.
        Clock::setSource([now]() { return now; });
        // The limit lies between these ages: 16 days is expired, 15 is not. setOld drops the
        // milliseconds, so 7772 can be up to a second older than 15 days and must stay all the
        // same.
        setOld(music + "/7771", now.addDays(-16));
        setOld(music + "/7772", now.addDays(-15));
        setOld(music + "/7773", now.addDays(-16));

        // The clean-up waits for the download scans, then hands the file
        // work on.
        QList<std::function<void()>> afterScans;
        // Both stages are stored instead of run, so the test decides when each happens and can
        // look at the folder in between.
        QList<std::function<void()>> fileWork;
        Recorder recorder;
        recorder.tasks.queued = queued;
        recorder.tasks.folder = music;
        recorder.tasks.inUse = QSet<int> { 7773 };
        recorder.tasks.afterScans = [&afterScans](std::function<void()> fn) { afterScans.append(fn); };
        recorder.tasks.fileWork = [&fileWork](std::function<void()> fn) { fileWork.append(fn); };
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        const bool legacy = fixture.startsWith("legacy");
        if (legacy)
            QVERIFY(parser.parsePlayTask(readFixture(fixture).constData()));
        else
            QCOMPARE(parser.parseNewPlayTask(readFixture(fixture).constData()), 0);

        // Both fixtures give two tasks. The list must be replaced before the downloads are queued,
        // one call for each task in list order.
        QStringList expected { "update 2" };
        for (const auto &task : recorder.tasks.updates.value(0))
            expected.append(QStringLiteral("download %1").arg(task->id));
        QCOMPARE(recorder.events, expected);
        QCOMPARE(afterScans.size(), 1);
        QVERIFY(QFile::exists(music + "/7771"));

        // Runs the clean-up: it asks which songs are in use and then cuts the download queue to
        // them, here to 7773. Until the file work runs, the old file must still exist.
        afterScans.first()();
        expected << "download in use?"
                 << "download keep";
        QCOMPARE(recorder.events, expected);
        QCOMPARE(recorder.tasks.queueCutTo, QList<QSet<int>> { QSet<int> { 7773 } });
        QCOMPARE(fileWork.size(), 1);
        QVERIFY(QFile::exists(music + "/7771"));
        for (const auto &work : qAsConst(fileWork))
            work();
        // 7771 is old and not in use, so only the queue can keep it. 7773 is just as old but in
        // use, and it stays in every row.
        QCOMPARE(!QFile::exists(music + "/7771"), expiredRemoved);
        QVERIFY(QFile::exists(music + "/7772"));
        QVERIFY(QFile::exists(music + "/7773"));
    }

    // Without an answer about the songs in use nothing is deleted; a
    // clean-up that comes after the parser is gone does nothing.
    void cleanUpNeedsAnswers()
    {
        QTemporaryDir dir;
        const QString music = dir.filePath("music");
        QDir().mkpath(music);
        QFile(music + "/7771").open(QIODevice::WriteOnly);
        const QDateTime now = QDateTime::currentDateTime().addDays(100);
        Clock::setSource([now]() { return now; });
        setOld(music + "/7771", now.addDays(-50));

        // A cached document that cannot be read might name any song.
        QTemporaryDir cacheDir;
        // Written through the helper, so reading it back works and only the parsing fails. The
        // first parser below gets this folder as its cache folder.
        QVERIFY(TaskCacheFile::write(TaskCacheFile::legacyPath(cacheDir.path()), QStringLiteral("not a document")));
        Recorder recorder;
        recorder.tasks.folder = music;
        {
            TaskDocumentParser parser(recorder.tasks, recorder.device, cacheDir.path());
            recorder.watch(parser);
            QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        }
        // The clean-up gives up as a whole: the file is 50 days old and named nowhere readable,
        // yet it must not go, since the unreadable document could name it.
        QVERIFY(g_warnings.contains("songs in use unknown, no expired file removed"));
        QVERIFY(QFile::exists(music + "/7771"));

        QList<std::function<void()>> afterScans;
        recorder.tasks.afterScans = [&afterScans](std::function<void()> fn) { afterScans.append(fn); };
        {
            TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
            recorder.watch(parser);
            QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        }
        // The parser has been destroyed, but its callback still waits in the list. Calling it must
        // not touch the parser.
        QCOMPARE(afterScans.size(), 1);
        // Emptied so that the comparison after the late call shows just what that call did.
        recorder.events.clear();
        afterScans.first()();
        QCOMPARE(recorder.events, QStringList());
        QVERIFY(QFile::exists(music + "/7771"));
    }

    // afterScans is not set here, so the whole chain runs inside parsePlayTask: the update, both
    // downloads, the question about songs in use and the cut of the queue.
    void handOverWithoutScanSeam()
    {
        // Services that run the hand-over at once: the queue is asked at once.
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        QCOMPARE(recorder.events,
            (QStringList { "update 2", "download 60", "download 21", "download in use?", "download keep" }));
    }

    void emptyMusicFolderIsNotTheWorkingDirectory()
    {
        QTemporaryDir dir;
        const QString oldCwd = QDir::currentPath();
        // Qt takes a QDir with an empty path as the working directory. That is moved to a
        // temporary folder, so a deletion that goes astray hits the two files made here.
        QVERIFY(QDir::setCurrent(dir.path()));
        QFile("program-file").open(QIODevice::WriteOnly);
        QFile("4001").open(QIODevice::WriteOnly);
        const QDateTime now = QDateTime::currentDateTime().addDays(100);
        Clock::setSource([now]() { return now; });
        // Both files are far past the age limit, so their age cannot be what keeps them. One has a
        // number as its name, like a song file, the other has not.
        setOld(dir.filePath("program-file"), now.addDays(-50));
        setOld(dir.filePath("4001"), now.addDays(-50));

        Recorder recorder;
        recorder.tasks.folder = QString();
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QVERIFY(parser.parsePlayTask(readFixture("legacy_pushed.json").constData()));
        // The working directory belongs to the whole process, so it is put back before the checks:
        // a failing QVERIFY returns at once and would leave later tests in a folder that gets
        // deleted.
        QDir::setCurrent(oldCwd);
        QVERIFY(QFile::exists(dir.filePath("program-file")));
        QVERIFY(QFile::exists(dir.filePath("4001")));
    }

    void deferredToMidnight_data()
    {
        QTest::addColumn<int>("lagMs"); // the clock stands still this long first
        QTest::newRow("clock runs") << 0;
        QTest::newRow("timer fires before the clock reaches midnight") << 400;
    }

    // Starts 300 ms before midnight and lets real timers run. With a lag of 400 ms the clock still
    // shows 23:59:59.700 when a 300 ms timer fires and reaches midnight only 700 ms after the
    // start, so the parser has to notice this and wait again.
    void deferredToMidnight()
    {
        QFETCH(int, lagMs);
        const QDateTime start(QDate(2024, 5, 9), QTime(23, 59, 59, 700));
        const QDateTime midnight(QDate(2024, 5, 10), QTime(0, 0));
        QElapsedTimer elapsed;
        elapsed.start();
        // The lambda copies the timer after it was started, so the copy counts from the same
        // moment. qMax holds the clock at its start until the lag has passed.
        Clock::setSource([=]() { return start.addMSecs(qMax<qint64>(0, elapsed.elapsed() - lagMs)); });

        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        QList<QDateTime> deliveredAt;
        // As the application controller does: the text comes back as a query result.
        recorder.onRedeliver = [&](const QString &text) {
            // The time is taken before the text is parsed again, to show below that the delivery
            // did not come early.
            deliveredAt.append(Clock::now());
            QCOMPARE(parser.parseNewPlayTask(text.toUtf8().constData()), 0);
        };
        const QByteArray text = readFixture("new.json");
        QCOMPARE(parser.parseNewPlayTask(text.constData()), 0);
        QVERIFY(recorder.tasks.updates.isEmpty());
        QVERIFY(recorder.tasks.appended.isEmpty());
        // The document date moves as soon as the document is accepted, though its tasks are not in
        // force yet.
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 10));
        QCOMPARE(parser.pendingDeferrals(), 1);

        // Runs the event loop until the text has come back, for at most five seconds; without it
        // no timer could fire.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.redelivered.size(), 1, 5000);
        QCOMPARE(recorder.redelivered.first(), QString::fromUtf8(text));
        QVERIFY(deliveredAt.first() >= midnight);
        QCOMPARE(recorder.tasks.updates.size(), 1);
        QCOMPARE(recorder.tasks.updates.first().first()->startDate, QDate(2024, 5, 10));
        QVERIFY(parser.newTaskInForce());
        QCOMPARE(parser.pendingDeferrals(), 0);
        // Gives a second delivery of the same document the chance to arrive before it is ruled
        // out.
        QTest::qWait(100);
        QCOMPARE(recorder.redelivered.size(), 1);
    }

    void farFutureDocumentWaits()
    {
        // More than 24.8 days ahead: longer than one timer can wait.
        const QDateTime now(QDate(2024, 5, 9), QTime(12, 0));
        Clock::setSource([now]() { return now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        // From noon on the 9th of May to midnight of the 30th of July are 81.5 days, about 7.04
        // thousand million ms. An int ends near 2.15 thousand million, and the value forced into
        // one would turn negative.
        const QByteArray text = document("new.json", R"([{"op":"replace","path":"/dateStr","value":"2024-07-30"}])");
        QCOMPARE(parser.parseNewPlayTask(text.constData()), 0);
        // Long enough for a timer with a spoiled delay to fire, which would show up as a
        // redelivery.
        QTest::qWait(200);
        QVERIFY(recorder.redelivered.isEmpty());
        QCOMPARE(parser.pendingDeferrals(), 1);
    }

    // A document over a bound is refused whole with a warning; the one in
    // force stays, and nothing of the refused one is queued or handed on.
    void boundsRefuseTheDocument_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("warning");

        // A reader that calls itself for every bracket would use up the stack at this depth, so
        // the depth has to be limited before or during the parse.
        const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
        QTest::newRow("new, nested 100 000 deep") << false << deep << "task document refused,nested deeper than 64";
        QTest::newRow("legacy, nested 100 000 deep") << true << deep << "task document refused,nested deeper than 64";
        // One object here plus 99,999 from the loop makes 100,000, ten times the limit named in
        // the warning.
        QByteArray many = "[{}";
        for (int i = 1; i < 100000; ++i)
            many += ",{}";
        many += ']';
        // Puts a new first task with the long resource list in front of the fixture's own. The
        // search text has no space after the colon and matches only because document() writes
        // compact JSON.
        const QByteArray newMany = document("new.json", QString())
                                       .replace("\"tonvaleTaskTimeDtoList\":[",
                                           "\"tonvaleTaskTimeDtoList\":[{\"taskResourceDtoList\":" + many + "},");
        QTest::newRow("new, 100 000 resources") << false << newMany << "resources,more than 10000";
        // The entry has no playtaskInfo and would be dropped anyway, but its resources are still
        // counted and refuse the document.
        const QByteArray legacyMany = "{\"taskList\":[{\"resources\":" + many + "}]}";
        QTest::newRow("legacy, 100 000 resources") << true << legacyMany << "resources,more than 10000";
    }

    void boundsRefuseTheDocument()
    {
        QFETCH(bool, legacy);
        QFETCH(QByteArray, text);
        QFETCH(QString, warning);
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
        Clock::setSource([now]() { return now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        // A good document has to be in force first, so that the checks below can show it is left
        // alone.
        QCOMPARE(parser.parseNewPlayTask(readFixture("new.json").constData()), 0);
        QCOMPARE(recorder.tasks.updates.size(), 1);
        const int appended = recorder.tasks.appended.size();

        // From here on the warnings belong to the refused document alone, which the count of
        // exactly one at the end needs.
        g_warnings.clear();
        if (legacy)
            QVERIFY(!parser.parsePlayTask(text.constData()));
        else
            QCOMPARE(parser.parseNewPlayTask(text.constData()), int(TaskDocumentParser::kInvalid));
        QCOMPARE(recorder.tasks.updates.size(), 1);
        QCOMPARE(recorder.tasks.appended.size(), appended);
        QVERIFY(parser.newTaskInForce());
        QCOMPARE(parser.currentDate(), QDate(2024, 5, 10));
        QCOMPARE(parser.pendingDeferrals(), 0);
        // A document too deep is refused with the text of one that is not JSON.
        if (text.startsWith('['))
            QVERIFY2(g_warnings.contains(QStringLiteral("解析数据不是json")), qPrintable(g_warnings.join('|')));
        // filter() looks for the text anywhere in a warning, so other warnings may stand beside
        // it, but the one for the bound has to come exactly once.
        QVERIFY2(g_warnings.filter(warning).size() == 1, qPrintable(g_warnings.join('|')));
    }

    // The same future document pushed again and again holds one timer; the
    // newest one for a day is the one handed back at its midnight.
    void oneDeferralPerDay()
    {
        // The clock stands a second before midnight while the documents
        // come, then moves past it; the last timer fires a second later.
        auto now = std::make_shared<QDateTime>(QDate(2024, 5, 9), QTime(23, 59, 59));
        // The lambda shares ownership of the time, so the test can move the clock through the
        // pointer and the source stays valid until cleanup drops it.
        Clock::setSource([now]() { return *now; });
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        const QByteArray text = readFixture("new.json");
        // The same day each time: a timer for every push would leave 10,000 of them and as many
        // deliveries at midnight.
        for (int i = 0; i < 10000; ++i)
            QCOMPARE(parser.parseNewPlayTask(text.constData()), 0);
        QCOMPARE(parser.pendingDeferrals(), 1);
        // Same date but another store name, so the delivered text shows which of the documents for
        // the 10th was kept.
        const QByteArray newest = document("new.json", R"([{"op":"replace","path":"/deptName","value":"newest"}])");
        QCOMPARE(parser.parseNewPlayTask(newest.constData()), 0);
        const QByteArray otherDay
            = document("new.json", R"([{"op":"replace","path":"/dateStr","value":"2024-05-11"}])");
        QCOMPARE(parser.parseNewPlayTask(otherDay.constData()), 0);
        // One for the 10th and one for the 11th: replacing works by day and does not touch other
        // days.
        QCOMPARE(parser.pendingDeferrals(), 2);
        *now = QDateTime(QDate(2024, 5, 10), QTime(0, 0, 1));

        // The timer was set with one second to go, so it fires after a real second, and by then
        // the clock reads past midnight. Only the document for the 10th is due; the one for the
        // 11th goes on waiting.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.redelivered.size(), 1, 5000);
        QCOMPARE(recorder.redelivered.first(), QString::fromUtf8(newest));
        QCOMPARE(parser.pendingDeferrals(), 1);
    }

    void cacheRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("new document") << QString::fromUtf8(readFixture("new.json"));
        QTest::newRow("legacy document") << QString::fromUtf8(readFixture("legacy_nested.json"));
        QTest::newRow("chinese text") << QStringLiteral("{\"deptName\":\"河畔店 默认任务\"}");
        QTest::newRow("empty") << QString();
    }

    // Checks the stored form as well as the text that comes back, because files already on a
    // device have to stay readable: same length, no header, each byte combined with a repeating
    // key.
    void cacheRoundTrip()
    {
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath("task_new.json");
        // A longer older file is replaced, not overwritten in part.
        QVERIFY(TaskCacheFile::write(path, QString(5000, QLatin1Char('x'))));
        QVERIFY(TaskCacheFile::write(path, text));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        const QByteArray plain = text.toUtf8();
        QCOMPARE(stored.size(), plain.size());
        // Two full lengths of the key are needed to see it repeat; the empty row is too short for
        // this part.
        if (plain.size() > 14) {
            QVERIFY(stored != plain);
            // Byte by byte with one seven-character ASCII key.
            for (int i = 0; i + 7 < plain.size(); ++i) {
                // XOR of the stored and the plain byte gives the key byte at this place. Seven
                // places on it must be the same, and it must be a printable character other than
                // the space.
                const char key = stored[i] ^ plain[i];
                QCOMPARE(static_cast<char>(stored[i + 7] ^ plain[i + 7]), key);
                QVERIFY(key > 0x20 && key < 0x7f);
            }
        }
        // XOR undoes itself, so the same function turns plain text into stored bytes and back.
        QCOMPARE(TaskCacheFile::scramble(stored), plain);
        const auto back = TaskCacheFile::read(path);
        // An empty text must come back as an empty value, not as the missing value that stands for
        // a failed read.
        QVERIFY(back.has_value());
        QCOMPARE(*back, text);
        QVERIFY(g_warnings.isEmpty());
    }

    void cacheUnreadable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing file") << "task_new.json";
        QTest::newRow("a folder in its place") << "folder/task.json";
    }

    void cacheUnreadable()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (name.startsWith("folder"))
            QDir().mkpath(path);
        QVERIFY(!TaskCacheFile::read(path).has_value());
        // Windows' folder seam sets aside whatever stands at a file's name in
        // any folder (it reads no access list to tell a private folder from
        // the shared one), and says so once; Linux only another account's
        // plant in a shared folder.
        const bool setAside = name.startsWith("folder") && QSysInfo::kernelType() == QLatin1String("winnt");
        // A copy, so that the warning about setting aside can be taken off and the rest checked
        // alike on both systems.
        QStringList warnings = g_warnings;
        if (setAside) {
            QVERIFY2(warnings.size() == 2, qPrintable(warnings.join('\n')));
            QVERIFY2(warnings.first().startsWith("not ours in the state folder: ")
                    && warnings.first().contains("set aside as task.json.planted-"),
                qPrintable(warnings.first()));
            warnings.removeFirst();
        }
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith("read Json failed: \""), qPrintable(warnings.first()));
        // Longer than the bare frame, so there is an error text between the quotes. Its wording
        // depends on the system and is not compared.
        QVERIFY(warnings.first().size() > QString("read Json failed: \"\"").size());
    }

    // At start, a cached document that is cut short, garbage or empty is
    // set aside (the last one kept) and the warning names what plays
    // instead; good ones stay.
    void damagedCacheSetAside_data()
    {
        QTest::addColumn<QString>("damage"); // truncated, garbage, empty, none
        QTest::addColumn<bool>("todayFile");
        QTest::addColumn<QString>("instead");
        QTest::newRow("truncated, today's day file")
            << "truncated" << true << "task_new_2024-05-10.json is used instead until the platform answers";
        QTest::newRow("garbage, today's day file")
            << "garbage" << true << "task_new_2024-05-10.json is used instead until the platform answers";
        QTest::newRow("empty, no day file")
            << "empty" << false << "nothing cached is used instead, the platform's answer is waited for";
        QTest::newRow("good") << "none" << true << QString();
    }

    // Builds a good cache, damages it on disk and runs the start-up check. The damaged bytes must
    // move to the .corrupt name, and the warning must say what is used in their place.
    void damagedCacheSetAside()
    {
        QFETCH(QString, damage);
        QFETCH(bool, todayFile);
        QFETCH(QString, instead);
        const QDate day(2024, 5, 10);
        Clock::setSource([day] { return QDateTime(day, QTime(12, 0)); });
        QTemporaryDir dir;
        const QString cache = TaskCacheFile::newPath(dir.path());
        const QString document = QString::fromUtf8(readFixture("new.json"));
        QVERIFY(TaskCacheFile::write(cache, document));
        if (todayFile)
            QVERIFY(TaskCacheFile::write(TaskCacheFile::dayPath(dir.path(), day), document));
        {
            // A file set aside earlier already has this name. The new damage must replace it,
            // which the comparison with the damaged bytes below shows. The block closes the file
            // before the check runs.
            QFile older(cache + ".corrupt");
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older damage");
        }
        QFile file(cache);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        // The damage is done to the stored bytes, past the helper. The garbage begins with a zero
        // byte, so its length is given: four bytes and eight characters make 12; without it the
        // text would end at once.
        if (damage == "truncated")
            bytes = bytes.left(bytes.size() / 2);
        else if (damage == "garbage")
            bytes = QByteArray("\x00\x9a\x13\xfe garbage", 12);
        else if (damage == "empty")
            bytes.clear();
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();

        TaskCacheFile::checkFolder(dir.path());
        // The good row: no warning, and the document still reads back from its own place.
        if (instead.isEmpty()) {
            QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
            QCOMPARE(*TaskCacheFile::read(cache), document);
            return;
        }
        QCOMPARE(g_warnings.size(), 1);
        // The two-argument form of arg() fills both places marked %1 and the %2 in one pass, so a
        // percent sign in the path is not taken for another placeholder.
        QCOMPARE(g_warnings.first(),
            QStringLiteral("task cache %1 cannot be parsed, set aside as %1.corrupt, %2").arg(cache, instead));
        QVERIFY(!QFile::exists(cache));
        QFile aside(cache + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), bytes);
        // The day file is left for what it is: the one that plays now.
        if (todayFile)
            QCOMPARE(*TaskCacheFile::read(TaskCacheFile::dayPath(dir.path(), day)), document);
    }

    // A write stopped by a power cut before its rename leaves the temporary
    // file beside the whole old document: the start removes it and keeps
    // the document; files that are not task documents stay.
    void cutWriteLeftoverRemoved()
    {
        // The leftovers are told by name: those of a day file and of task_new.json go, that of
        // music.ini stays though it holds the same text.
        const QDate day(2024, 5, 10);
        Clock::setSource([day] { return QDateTime(day, QTime(12, 0)); });
        QTemporaryDir dir;
        const QString document = QString::fromUtf8(readFixture("new.json"));
        const QString dayFile = TaskCacheFile::dayPath(dir.path(), day);
        QVERIFY(TaskCacheFile::write(dayFile, document));
        for (const QString &name : { QFileInfo(dayFile).fileName() + ".tmp", QStringLiteral("task_new.json.tmp"),
                 QStringLiteral("music.ini.tmp") }) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("half a docu");
        }

        TaskCacheFile::checkFolder(dir.path());
        QCOMPARE(QDir(dir.path()).entryList({ "*.tmp" }, QDir::Files), QStringList { "music.ini.tmp" });
        QCOMPARE(*TaskCacheFile::read(dayFile), document);
        // Removing a leftover is part of a normal start, so nothing is logged for it.
        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
    }

    // The folder does not exist and is not created: the write reports false and logs one warning
    // instead.
    void cacheUnwritable()
    {
        QTemporaryDir dir;
        QVERIFY(!TaskCacheFile::write(dir.filePath("missing/task.json"), "{}"));
        QCOMPARE(g_warnings.size(), 1);
        QVERIFY2(g_warnings.first().startsWith("save taskJons failed,err: \""), qPrintable(g_warnings.first()));
    }

    void cacheFileNames()
    {
        const QString folder = QCoreApplication::applicationDirPath();
        QCOMPARE(QFileInfo(TaskCacheFile::legacyPath(folder)).fileName(), QStringLiteral("task.json"));
        QCOMPARE(QFileInfo(TaskCacheFile::newPath(folder)).fileName(), QStringLiteral("task_new.json"));
        QCOMPARE(QFileInfo(TaskCacheFile::newPath(folder)).absolutePath(), folder);
    }

    // The file name alone decides which parser reads the text, and the content is not looked at
    // for that.
    void cachedDocumentByName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("tasks"); // -1: not parsed
        QTest::newRow("task_new.json holds a new document") << "task_new.json"
                                                            << "new.json" << 2;
        QTest::newRow("task.json holds a legacy document") << "task.json"
                                                           << "legacy_nested.json" << 3;
        // The legacy parser finds none of its lists in the new document. It hands on an empty
        // list, so one update with 0 tasks is expected, not none.
        QTest::newRow("a new document in task.json parses as legacy") << "task.json"
                                                                      << "new.json" << 0;
        QTest::newRow("other names are not parsed") << "tasks.txt"
                                                    << "new.json" << -1;
    }

    void cachedDocumentByName()
    {
        QFETCH(QString, name);
        QFETCH(QString, fixture);
        QFETCH(int, tasks);
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
        Clock::setSource([now]() { return now; });
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QVERIFY(TaskCacheFile::write(path, QString::fromUtf8(readFixture(fixture))));
        Recorder recorder;
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        const auto text = TaskCacheFile::read(path);
        QVERIFY(text.has_value());
        parser.parseCachedDocument(path, *text);
        if (tasks < 0) {
            QVERIFY(recorder.tasks.updates.isEmpty());
        } else {
            QCOMPARE(recorder.tasks.updates.size(), 1);
            QCOMPARE(recorder.tasks.updates.first().size(), tasks);
        }
    }

    // Inputs the fuzzer found worth keeping; the first byte picks the entry
    // point as in the fuzz target.
    void fuzzRegressions_data()
    {
        QTest::addColumn<QString>("path");
        const QDir dir(QStringLiteral(TONVALE_TEST_DATA_DIR "/fuzz-regressions"));
        const QStringList names = dir.entryList(QDir::Files, QDir::Name);
        // An empty folder fails here; otherwise the test would have no rows and check nothing.
        QVERIFY(!names.isEmpty());
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }

    // Most inputs are broken in some way, so no particular result is expected, only that the calls
    // come back, that the results are known ones and that the tasks are well formed.
    void fuzzRegressions()
    {
        QFETCH(QString, path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        QVERIFY(!data.isEmpty());
        const QByteArray input = data.mid(1);
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
        Clock::setSource([now]() { return now; });
        QTemporaryDir dir;
        Recorder recorder;
        // Points the clean-up at the temporary folder, so a document from the fuzzer cannot make
        // it delete anything elsewhere.
        recorder.tasks.folder = dir.filePath("music");
        TaskDocumentParser parser(recorder.tasks, recorder.device, QString());
        recorder.watch(parser);
        // A char may be signed, and a negative remainder would match no case here, so the byte is
        // made unsigned first.
        switch (static_cast<unsigned char>(data.at(0)) % 4) {
        case 0:
            parser.parsePlayTask(input.constData());
            break;
        case 1:
            // Whatever the input, the result must be one of the three codes the callers know.
            QVERIFY(QList<int>({ -1, 0, 1 }).contains(parser.parseNewPlayTask(input.constData())));
            break;
        default: {
            const QString cache = dir.filePath(data.at(0) % 4 == 2 ? "task.json" : "task_new.json");
            // Written directly, not through the helper: the input stands for bytes found on disk,
            // and read() has to cope with them first.
            QFile out(cache);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(input);
            out.close();
            const auto text = TaskCacheFile::read(cache);
            QVERIFY(text.has_value());
            parser.parseCachedDocument(cache, *text);
            // Text is compared with text, not with the input bytes: bytes that are not valid UTF-8
            // were already replaced when they were read, but what came out of that must survive a
            // write and a read unchanged.
            QVERIFY(TaskCacheFile::write(cache, *text));
            QCOMPARE(TaskCacheFile::read(cache).value_or(QString()), *text);
        }
        }
        // Whatever got as far as the download queue must have all seven weekday flags, so that
        // code indexing them by day stays within range.
        for (const auto &task : recorder.tasks.appended)
            QCOMPARE(task->weekdays.size(), 7);
    }
};

// Runs the tests with a QCoreApplication and no display. That is enough for the timers and the
// event loop the midnight tests wait on.
QTEST_GUILESS_MAIN(TestTaskDocuments)
#include "tst_taskdocuments.moc"
