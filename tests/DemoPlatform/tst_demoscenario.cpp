// Scenario reading, relative task times, gateway tokens and the kept bindings of
// the demo platform, without servers.
#include "gatewaytoken.h"
#include "platformstate.h"
#include "scenario.h"
#include "taskdocuments.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>
#include <set>

using nlohmann::json;

// Checks scenario parsing, the task documents built from a scenario, gateway tokens and device
// bindings within one process. Qt Test runs the private slots in declaration order; a partner
// ending in _data runs first to fill a table, and the slot then runs once per row, fetching
// columns by name. The scenario tests follow one path: parse or load with a fixed anchor time,
// build TaskDocuments, then read the JSON of a day or legacy document. The class has no fields, so
// the slots share no state and can run singly.
class TestDemoScenario : public QObject
{
    Q_OBJECT

private slots:
    void resolveTime_data();
    void resolveTime();
    void shippedScenarioStartsWithATaskPlaying_data();
    void shippedScenarioStartsWithATaskPlaying();
    void documentsKeepTheLoadTimeAnchor();
    void dayDocumentHoldsTheTasksOfItsDay_data();
    void dayDocumentHoldsTheTasksOfItsDay();
    void weekScenarioHasAMixForEachDay();
    void badScenarios_data();
    void badScenarios();
    void token_data();
    void token();
    void tokenWindow_data();
    void tokenWindow();
    void bindingsSurviveARestart();
    void autoBindSkipsUnboundDevices();
};

// Column names and types must match the QFETCH calls in resolveTime(). The anchor may be written
// with or without seconds.
void TestDemoScenario::resolveTime_data()
{
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // empty: rejected

    QTest::newRow("absolute") << "10:00"
                              << "08:15"
                              << "08:15";
    QTest::newRow("now") << "10:00:42"
                         << "now"
                         << "10:00";
    QTest::newRow("minutes back") << "10:00"
                                  << "now-30m"
                                  << "09:30";
    QTest::newRow("hours ahead") << "10:00"
                                 << "now+2h"
                                 << "12:00";
    QTest::newRow("spaces") << "10:00"
                            << "now + 90m"
                            << "11:30";
    // 23:50 plus two hours would be 01:50 on the next day. A task time stays within its own day,
    // so the result stops at the last minute, 23:59.
    QTest::newRow("clamped at midnight") << "23:50"
                                         << "now+2h"
                                         << "23:59";
    // The same limit at the other end: 00:10 less 30 minutes would fall on the previous day, so
    // the result is 00:00.
    QTest::newRow("clamped at start of day") << "00:10"
                                             << "now-30m"
                                             << "00:00";
    // 10:00:59 plus one minute is 10:01:59, which has to give 10:01; rounding to the nearest
    // minute would give 10:02.
    QTest::newRow("seconds dropped") << "10:00:59"
                                     << "now+1m"
                                     << "10:01";
    QTest::newRow("bad unit") << "10:00"
                              << "now+5x"
                              << "";
    QTest::newRow("bad hour") << "10:00"
                              << "25:00"
                              << "";
    QTest::newRow("words") << "10:00"
                           << "soon"
                           << "";
}

void TestDemoScenario::resolveTime()
{
    QFETCH(QString, anchor);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The strict format with seconds fails on a text such as "10:00" and yields an invalid time,
    // which leads to the second attempt with the shorter format.
    QTime at = QTime::fromString(anchor, QStringLiteral("HH:mm:ss"));
    if (!at.isValid())
        at = QTime::fromString(anchor, QStringLiteral("HH:mm"));
    const auto time = Scenario::resolveTime(text.toStdString(), QDateTime(QDate(2024, 5, 6), at));
    // A row with nothing expected passes only if resolveTime() returns no value. Returning here
    // keeps the checks below for rows that have a time to read.
    if (expected.isEmpty()) {
        QVERIFY(!time);
        return;
    }
    QVERIFY(time);
    // Compared as text to the minute, the precision in which the documents carry their times.
    QCOMPARE(time->toString(QStringLiteral("HH:mm")), expected);
}

// The two rows near midnight are where a time relative to the anchor can run past the day's edge
// and be clamped.
void TestDemoScenario::shippedScenarioStartsWithATaskPlaying_data()
{
    QTest::addColumn<QTime>("now");
    QTest::newRow("morning") << QTime(9, 0);
    QTest::newRow("just before midnight") << QTime(23, 58);
    QTest::newRow("just after midnight") << QTime(0, 1);
}

// Loads the scenario file from the source tree with the row's time as the anchor, so a change to
// that file can fail this test as well as a change to the code.
void TestDemoScenario::shippedScenarioStartsWithATaskPlaying()
{
    QFETCH(QTime, now);
    const QDateTime anchor(QDate(2024, 5, 6), now);
    QString error;
    const auto scenario
        = Scenario::load(QStringLiteral(TONVALE_SOURCE_DIR "/tools/demoplatform/scenarios/demo.json"), anchor, &error);
    // A failed QVERIFY2 returns from the function, so the scenario is dereferenced below only when
    // loading succeeded; otherwise the loader's own message is printed.
    QVERIFY2(scenario, qPrintable(error));
    TaskDocuments documents(*scenario, {}, "http://127.0.0.1:1");
    const json doc = documents.dayDocument(scenario->stores.front().id, anchor.date(), {});
    QCOMPARE(doc.at("dateStr").get<std::string>(), std::string("2024-05-06"));
    // The first task that covers "now" is the scenario's relative one.
    const json &first = doc.at("tonvaleTaskTimeDtoList").at(0);
    const QTime start = QTime::fromString(QString::fromStdString(first.at("startTime")), QStringLiteral("HH:mm"));
    const QTime end = QTime::fromString(QString::fromStdString(first.at("endTime")), QStringLiteral("HH:mm"));
    QVERIFY(start.isValid() && end.isValid());
    // Document times have no seconds, so the anchor is cut to the minute before comparing.
    const QTime minute(now.hour(), now.minute());
    QVERIFY(start <= minute);
    // The end is normally exclusive. An end of 23:59 is accepted as it stands, because it is the
    // latest time a document can give and no minute of the day comes after it to serve as an
    // exclusive end.
    QVERIFY(minute < end || end == QTime(23, 59));
}

// The anchor is 10:00 on 6 May, and the expected 09:50 start lies ten minutes before it. Asking
// for the document of 7 May must change its date only, because relative times are settled when the
// scenario is parsed, not when a document is built.
void TestDemoScenario::documentsKeepTheLoadTimeAnchor()
{
    QFile file(QStringLiteral(TONVALE_TEST_DATA_DIR "/scenario.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString error;
    const auto scenario = Scenario::parse(file.readAll(), QDateTime(QDate(2024, 5, 6), QTime(10, 0)), &error);
    QVERIFY2(scenario, qPrintable(error));
    TaskDocuments documents(*scenario, {}, "http://h:1");
    // A later day's document carries the same times of day.
    const json doc = documents.dayDocument(101, QDate(2024, 5, 7), {});
    QCOMPARE(doc.at("dateStr").get<std::string>(), std::string("2024-05-07"));
    const json &task = doc.at("tonvaleTaskTimeDtoList").at(0);
    QCOMPARE(task.at("startTime").get<std::string>(), std::string("09:50"));
    QCOMPARE(task.at("endTime").get<std::string>(), std::string("11:00"));
    const json legacy = documents.legacyDocument(101, {});
    const json &info = legacy.at("customTask").at(0).at("playtaskInfo");
    QCOMPARE(info.at("timeList").at(0).at("execute_start").get<std::string>(), std::string("09:50"));
    // The legacy document takes no date argument; its start date here is the day of the anchor.
    QCOMPARE(info.at("start_date").get<std::string>(), std::string("2024-05-06"));
}

namespace {

// Anchored on Monday 2024-05-06, so "today+1" is Tuesday 05-07.
const QByteArray kWeekdayScenario = R"({
  "stores": [ { "id": 1, "name": "S" }, { "id": 2, "name": "L", "legacy": true } ],
  "media": [ { "id": 1, "name": "m", "seconds": 1 } ],
  "tasks": [
    { "id": 7, "storeId": 2, "name": "Legacy only", "start": "08:00", "end": "20:00", "resources": [1] },
    { "id": 1, "storeId": 1, "name": "Every day", "start": "08:00", "end": "20:00", "resources": [1] },
    { "id": 2, "storeId": 1, "name": "Working days", "start": "08:00", "end": "20:00", "resources": [1],
      "weekdays": [5, 1, 2, 3, 4] },
    { "id": 3, "storeId": 1, "name": "Weekend", "start": "08:00", "end": "20:00", "resources": [1],
      "weekdays": [7, 6] },
    { "id": 4, "storeId": 1, "name": "Mondays", "start": "08:00", "end": "20:00", "resources": [1],
      "weekdays": [1, 1] },
    { "id": 5, "storeId": 1, "name": "Dated", "start": "08:00", "end": "20:00", "resources": [1],
      "dates": ["2024-05-12", "today+1"] },
    { "id": 6, "storeId": 1, "name": "Dated Sundays", "start": "08:00", "end": "20:00", "resources": [1],
      "weekdays": [7], "dates": ["2024-05-12", "2024-05-13"] }
  ]
})";

} // namespace

// Names are expected in the order in which the scenario lists the tasks. "Legacy only" is listed
// first there but belongs to store 2, so it is in no row.
void TestDemoScenario::dayDocumentHoldsTheTasksOfItsDay_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QStringList>("tasks");
    QTest::newRow("Monday") << QDate(2024, 5, 6) << QStringList { "Every day", "Working days", "Mondays" };
    QTest::newRow("Tuesday, a dated day") << QDate(2024, 5, 7) << QStringList { "Every day", "Working days", "Dated" };
    QTest::newRow("Friday") << QDate(2024, 5, 10) << QStringList { "Every day", "Working days" };
    QTest::newRow("Saturday") << QDate(2024, 5, 11) << QStringList { "Every day", "Weekend" };
    // 12 May is a Sunday and is named in both date lists, so the task limited by weekday, the one
    // limited by date and the one limited by both all appear.
    QTest::newRow("Sunday, dated for both")
        << QDate(2024, 5, 12) << QStringList { "Every day", "Weekend", "Dated", "Dated Sundays" };
    // 13 May is in the dates of "Dated Sundays", but that task also asks for weekday 7. Both
    // limits must hold, so it is left out.
    QTest::newRow("next Monday: dated, but not a Sunday")
        << QDate(2024, 5, 13) << QStringList { "Every day", "Working days", "Mondays" };
    // "today+1" was settled as 2024-05-07 at parsing, so the dated task does not return here,
    // while tasks without dates still run a year later.
    QTest::newRow("a year on, a Tuesday") << QDate(2025, 5, 6) << QStringList { "Every day", "Working days" };
}

// Builds the day document for the row's date and then checks the legacy documents, whose expected
// values are the same in every row.
void TestDemoScenario::dayDocumentHoldsTheTasksOfItsDay()
{
    QFETCH(QDate, date);
    QFETCH(QStringList, tasks);
    QString error;
    const auto scenario = Scenario::parse(kWeekdayScenario, QDateTime(QDate(2024, 5, 6), QTime(10, 0)), &error);
    QVERIFY2(scenario, qPrintable(error));
    TaskDocuments documents(*scenario, {}, "http://h:1");
    const json doc = documents.dayDocument(1, date, {});
    QCOMPARE(QString::fromStdString(doc.at("dateStr").get<std::string>()), date.toString(Qt::ISODate));
    QStringList names;
    for (const json &task : doc.at("tonvaleTaskTimeDtoList"))
        names << QString::fromStdString(task.at("taskNames").get<std::string>());
    QCOMPARE(names, tasks);

    // The legacy document has every task, whatever the date; the weekdays
    // are its mission cycle, the dates its date range.
    const std::map<std::string, std::vector<std::string>> legacy {
        { "Every day", { "1,2,3,4,5,6,7", "2024-05-06", "2025-05-06" } },
        { "Working days", { "1,2,3,4,5", "2024-05-06", "2025-05-06" } },
        { "Weekend", { "6,7", "2024-05-06", "2025-05-06" } },
        { "Mondays", { "1", "2024-05-06", "2025-05-06" } },
        { "Dated", { "1,2,3,4,5,6,7", "2024-05-07", "2024-05-12" } },
        { "Dated Sundays", { "7", "2024-05-12", "2024-05-13" } },
    };
    const json custom = documents.legacyDocument(1, {}).at("customTask");
    QCOMPARE(custom.size(), legacy.size());
    for (const json &entry : custom) {
        const json &info = entry.at("playtaskInfo");
        const std::string name = info.at("playtask_name").get<std::string>();
        // Checked before the lookup, since map::at throws on an unknown name; this way the failure
        // names the task.
        QVERIFY2(legacy.count(name), name.c_str());
        const auto &expected = legacy.at(name);
        QCOMPARE(info.at("mission_cycle").get<std::string>(), expected[0]);
        QCOMPARE(info.at("start_date").get<std::string>(), expected[1]);
        QCOMPARE(info.at("end_date").get<std::string>(), expected[2]);
    }

    // A store on the legacy system: no task in its day documents, its tasks
    // in the legacy one.
    QVERIFY(documents.dayDocument(2, date, {}).at("tonvaleTaskTimeDtoList").empty());
    QCOMPARE(documents.legacyDocument(2, {}).at("customTask").size(), size_t(1));
}

// Seven days in a row from any anchor cover each weekday once, so starting on a Wednesday is
// enough to see the whole week.
void TestDemoScenario::weekScenarioHasAMixForEachDay()
{
    QString error;
    const QDateTime anchor(QDate(2024, 5, 8), QTime(12, 0)); // a Wednesday
    const auto scenario
        = Scenario::load(QStringLiteral(TONVALE_SOURCE_DIR "/tools/demoplatform/scenarios/week.json"), anchor, &error);
    QVERIFY2(scenario, qPrintable(error));
    TaskDocuments documents(*scenario, {}, "http://127.0.0.1:1");
    // Lives outside the day loop so that it gathers the resource ids of the whole week. With two
    // or three a day, a passing run ends with 14 to 21 different ids.
    std::set<int> songs;
    for (int offset = 0; offset < 7; ++offset) {
        const QDate date = anchor.date().addDays(offset);
        const json list = documents.dayDocument(101, date, {}).at("tonvaleTaskTimeDtoList");
        QCOMPARE(list.size(), size_t(1));
        const json &task = list.at(0);
        // The C locale gives English day names such as "Wednesday" whatever the machine's
        // language, matching the task names in the scenario file.
        const QString day = QLocale::c().standaloneDayName(date.dayOfWeek());
        QCOMPARE(QString::fromStdString(task.at("taskNames").get<std::string>()), day + QStringLiteral(" mix"));
        QCOMPARE(task.at("startTime").get<std::string>(), std::string("00:00"));
        QCOMPARE(task.at("endTime").get<std::string>(), std::string("23:59"));
        const json &resources = task.at("taskResourceDtoList");
        QVERIFY(resources.size() >= 2 && resources.size() <= 3);
        for (const json &r : resources)
            QVERIFY2(songs.insert(r.at("resourceId").get<int>()).second, "a song is on two days");
    }
}

// Each row gives a scenario that must be refused and a piece of text its error must contain. Rows
// break one thing at a time where possible, so that the expected complaint is the one reported.
void TestDemoScenario::badScenarios_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("complaint");
    const QByteArray store = R"("stores":[{"id":1,"name":"S"}])";
    QTest::newRow("not an object") << QByteArray("[]") << "object";
    QTest::newRow("no store") << QByteArray(R"({"stores":[]})") << "store";
    QTest::newRow("unknown media") << QByteArray(
        "{" + store + R"(,"tasks":[{"id":1,"storeId":1,"name":"t","start":"now","end":"now+1h","resources":[9]}]})")
                                   << "unknown media id 9";
    QTest::newRow("bad time") << QByteArray(
        "{" + store + R"(,"tasks":[{"id":1,"storeId":1,"name":"t","start":"later","end":"now+1h","resources":[]}]})")
                              << "later";
    QTest::newRow("unknown store") << QByteArray(
        "{" + store + R"(,"tasks":[{"id":1,"storeId":2,"name":"t","start":"now","end":"now+1h","resources":[]}]})")
                                   << "unknown store";
    // The names differ, "t" and "u", so only the shared id 1 can trigger the complaint.
    QTest::newRow("duplicate task") << QByteArray("{" + store
        + R"(,"tasks":[{"id":1,"storeId":1,"name":"t","start":"now","end":"now","resources":[]},)"
          R"({"id":1,"storeId":1,"name":"u","start":"now","end":"now","resources":[]}]})")
                                    << "unique";
    QTest::newRow("bad format") << QByteArray("{" + store + R"(,"media":[{"id":1,"name":"m","format":"aac"}]})")
                                << "format";
    // Wraps one extra member in an otherwise plain task. The text goes straight after a comma and
    // before the closing brackets, so it must be a complete member with no trailing comma, such as
    // "weekdays":[0].
    const auto task = [&store](const QByteArray &limits) {
        return QByteArray("{" + store
            + R"(,"tasks":[{"id":1,"storeId":1,"name":"t","start":"now","end":"now","resources":[],)" + limits + "}]}");
    };
    QTest::newRow("weekday 0") << task(R"("weekdays":[0])") << "day numbers 1 (Monday) to 7 (Sunday)";
    QTest::newRow("weekday 8") << task(R"("weekdays":[1,8])") << "day numbers 1 (Monday) to 7 (Sunday)";
    QTest::newRow("weekday as text") << task(R"("weekdays":["1"])") << "day numbers 1 (Monday) to 7 (Sunday)";
    QTest::newRow("no weekdays") << task(R"("weekdays":[])") << "non-empty";
    QTest::newRow("weekdays not an array") << task(R"("weekdays":"1,2")") << "non-empty";
    // 2024 is a leap year, yet February still ends on the 29th; a well-formed date must also exist
    // in the calendar.
    QTest::newRow("impossible date") << task(R"("dates":["2024-02-30"])") << "2024-02-30";
    QTest::newRow("date in words") << task(R"("dates":["tomorrow"])") << "tomorrow";
    QTest::newRow("date as a number") << task(R"("dates":[1])") << "neither";
    QTest::newRow("no dates") << task(R"("dates":[])") << "non-empty";
}

// The fetched column is called json, which hides the nlohmann type of that name inside this
// function.
void TestDemoScenario::badScenarios()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, complaint);
    QString error;
    QVERIFY(!Scenario::parse(json, QDateTime(QDate(2024, 5, 6), QTime(10, 0)), &error));
    // A case-sensitive substring match, so messages can be reworded around the expected piece.
    QVERIFY2(error.contains(complaint), qPrintable(error));
}

void TestDemoScenario::token_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");
    // Made with another MD5 implementation from "tonvale-gateway17000000ABCDEF...".
    QTest::newRow("known vector") << "tonvale-gateway" << qint64(1700000042) << "ABCDEF0123456789ABCDEF0123456789"
                                  << "8D4088899B4594200ED2482352FFA016";
    // 1700000042 and 1700000099 both give 17000000 when divided by 100 without remainder, so the
    // two rows share one token.
    QTest::newRow("same window") << "tonvale-gateway" << qint64(1700000099) << "ABCDEF0123456789ABCDEF0123456789"
                                 << "8D4088899B4594200ED2482352FFA016";
}

void TestDemoScenario::token()
{
    QFETCH(QString, word);
    QFETCH(qint64, seconds);
    QFETCH(QString, device);
    QFETCH(QString, expected);
    QCOMPARE(GatewayToken::compute(word, seconds, device), expected);
    // Adding 100 seconds always moves to the next window number, whatever the position within the
    // current one, so the token has to change.
    QVERIFY(GatewayToken::compute(word, seconds + 100, device) != expected);
}

// Ages are in seconds, and a negative age means a token made ahead of the platform's clock. One
// window either side of the current one is accepted.
void TestDemoScenario::tokenWindow_data()
{
    QTest::addColumn<qint64>("tokenAge");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("fresh") << qint64(0) << true;
    QTest::newRow("previous window") << qint64(100) << true;
    QTest::newRow("next window (clock ahead)") << qint64(-100) << true;
    QTest::newRow("two windows old") << qint64(200) << false;
    QTest::newRow("an hour old") << qint64(3600) << false;
}

void TestDemoScenario::tokenWindow()
{
    QFETCH(qint64, tokenAge);
    QFETCH(bool, accepted);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000050);
    const QString device = QStringLiteral("ABCDEF0123456789ABCDEF0123456789");
    // Builds the token by hand instead of through compute(), so accepts() is checked on its own.
    // The clock stands in window 17000000: age 100 gives 16999999, age -100 gives 17000001, and
    // age 200 gives 16999998, which is refused.
    const QString text = QStringLiteral("tonvale-gateway") + QString::number((1700000050 - tokenAge) / 100) + device;
    const QString token
        = QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
    QCOMPARE(GatewayToken::accepts(QStringLiteral("tonvale-gateway"), now, device, token), accepted);
    QVERIFY(!GatewayToken::accepts(QStringLiteral("other-word"), now, device, token));
    // The hex digits must be upper case; the same digest in lower case is refused.
    QVERIFY(!GatewayToken::accepts(QStringLiteral("tonvale-gateway"), now, device, token.toLower()));
}

// Two PlatformState objects on the same file stand for two runs of the platform, both given the
// same seed.
void TestDemoScenario::bindingsSurviveARestart()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bindings.json"));
    auto now = [] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); };
    {
        PlatformState state(file, { { "SEEDED", 1 } }, now);
        QVERIFY(state.bind("NEWDEVICE", 2));
        QVERIFY(state.unbind("SEEDED"));
        // The first unbind succeeds because the seed had bound the device; the second reports
        // false because nothing is left to remove.
        QVERIFY(!state.unbind("SEEDED"));
    }
    // The scenario's seed applies only when nothing was kept.
    PlatformState again(file, { { "SEEDED", 1 } }, now);
    QCOMPARE(again.storeOf("NEWDEVICE"), std::optional<int>(2));
    QVERIFY(!again.storeOf("SEEDED"));
}

// Without a store set for automatic binding, an unknown device gets no store. Once 101 is set, the
// first request binds it.
void TestDemoScenario::autoBindSkipsUnboundDevices()
{
    PlatformState state(QString(), {}, [] { return QDateTime::currentDateTime(); });
    QVERIFY(!state.storeOrAutoBind("A"));
    state.setAutoBindStore(101);
    QCOMPARE(state.storeOrAutoBind("A"), std::optional<int>(101));
    QVERIFY(state.unbind("A"));
    // An explicit unbind outlasts the automatic rule: "A" is not bound again on its next request,
    // while the new device "B" still is.
    QVERIFY(!state.storeOrAutoBind("A"));
    QCOMPARE(state.storeOrAutoBind("B"), std::optional<int>(101));
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDemoScenario)
#include "tst_demoscenario.moc"
