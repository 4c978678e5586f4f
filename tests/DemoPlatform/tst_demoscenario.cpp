// Scenario reading, relative task times, gateway tokens and the kept bindings of
// the demo platform, without servers.
#include "gatewaytoken.h"
#include "platformstate.h"
#include "scenario.h"
#include "taskdocuments.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

using nlohmann::json;

class TestDemoScenario : public QObject
{
    Q_OBJECT

private slots:
    void resolveTime_data();
    void resolveTime();
    void shippedScenarioStartsWithATaskPlaying_data();
    void shippedScenarioStartsWithATaskPlaying();
    void documentsKeepTheLoadTimeAnchor();
    void badScenarios_data();
    void badScenarios();
    void token_data();
    void token();
    void tokenWindow_data();
    void tokenWindow();
    void bindingsSurviveARestart();
    void autoBindSkipsUnboundDevices();
};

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
    QTest::newRow("clamped at midnight") << "23:50"
                                         << "now+2h"
                                         << "23:59";
    QTest::newRow("clamped at start of day") << "00:10"
                                             << "now-30m"
                                             << "00:00";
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
    QTime at = QTime::fromString(anchor, QStringLiteral("HH:mm:ss"));
    if (!at.isValid())
        at = QTime::fromString(anchor, QStringLiteral("HH:mm"));
    const auto time = Scenario::resolveTime(text.toStdString(), QDateTime(QDate(2024, 5, 6), at));
    if (expected.isEmpty()) {
        QVERIFY(!time);
        return;
    }
    QVERIFY(time);
    QCOMPARE(time->toString(QStringLiteral("HH:mm")), expected);
}

void TestDemoScenario::shippedScenarioStartsWithATaskPlaying_data()
{
    QTest::addColumn<QTime>("now");
    QTest::newRow("morning") << QTime(9, 0);
    QTest::newRow("just before midnight") << QTime(23, 58);
    QTest::newRow("just after midnight") << QTime(0, 1);
}

void TestDemoScenario::shippedScenarioStartsWithATaskPlaying()
{
    QFETCH(QTime, now);
    const QDateTime anchor(QDate(2024, 5, 6), now);
    QString error;
    const auto scenario
        = Scenario::load(QStringLiteral(TONVALE_SOURCE_DIR "/tools/demoplatform/scenarios/demo.json"), anchor, &error);
    QVERIFY2(scenario, qPrintable(error));
    TaskDocuments documents(*scenario, {}, "http://127.0.0.1:1");
    const json doc = documents.dayDocument(scenario->stores.front().id, anchor.date(), {});
    QCOMPARE(doc.at("dateStr").get<std::string>(), std::string("2024-05-06"));
    // The first task that covers "now" is the scenario's relative one.
    const json &first = doc.at("tonvaleTaskTimeDtoList").at(0);
    const QTime start = QTime::fromString(QString::fromStdString(first.at("startTime")), QStringLiteral("HH:mm"));
    const QTime end = QTime::fromString(QString::fromStdString(first.at("endTime")), QStringLiteral("HH:mm"));
    QVERIFY(start.isValid() && end.isValid());
    const QTime minute(now.hour(), now.minute());
    QVERIFY(start <= minute);
    QVERIFY(minute < end || end == QTime(23, 59));
}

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
    QCOMPARE(info.at("start_date").get<std::string>(), std::string("2024-05-06"));
}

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
    QTest::newRow("duplicate task") << QByteArray("{" + store
        + R"(,"tasks":[{"id":1,"storeId":1,"name":"t","start":"now","end":"now","resources":[]},)"
          R"({"id":1,"storeId":1,"name":"u","start":"now","end":"now","resources":[]}]})")
                                    << "unique";
    QTest::newRow("bad format") << QByteArray("{" + store + R"(,"media":[{"id":1,"name":"m","format":"aac"}]})")
                                << "format";
}

void TestDemoScenario::badScenarios()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, complaint);
    QString error;
    QVERIFY(!Scenario::parse(json, QDateTime(QDate(2024, 5, 6), QTime(10, 0)), &error));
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
    QVERIFY(GatewayToken::compute(word, seconds + 100, device) != expected);
}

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
    const QString text = QStringLiteral("tonvale-gateway") + QString::number((1700000050 - tokenAge) / 100) + device;
    const QString token
        = QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
    QCOMPARE(GatewayToken::accepts(QStringLiteral("tonvale-gateway"), now, device, token), accepted);
    QVERIFY(!GatewayToken::accepts(QStringLiteral("other-word"), now, device, token));
    QVERIFY(!GatewayToken::accepts(QStringLiteral("tonvale-gateway"), now, device, token.toLower()));
}

void TestDemoScenario::bindingsSurviveARestart()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bindings.json"));
    auto now = [] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); };
    {
        PlatformState state(file, { { "SEEDED", 1 } }, now);
        QVERIFY(state.bind("NEWDEVICE", 2));
        QVERIFY(state.unbind("SEEDED"));
        QVERIFY(!state.unbind("SEEDED"));
    }
    // The scenario's seed applies only when nothing was kept.
    PlatformState again(file, { { "SEEDED", 1 } }, now);
    QCOMPARE(again.storeOf("NEWDEVICE"), std::optional<int>(2));
    QVERIFY(!again.storeOf("SEEDED"));
}

void TestDemoScenario::autoBindSkipsUnboundDevices()
{
    PlatformState state(QString(), {}, [] { return QDateTime::currentDateTime(); });
    QVERIFY(!state.storeOrAutoBind("A"));
    state.setAutoBindStore(101);
    QCOMPARE(state.storeOrAutoBind("A"), std::optional<int>(101));
    QVERIFY(state.unbind("A"));
    QVERIFY(!state.storeOrAutoBind("A"));
    QCOMPARE(state.storeOrAutoBind("B"), std::optional<int>(101));
}

QTEST_GUILESS_MAIN(TestDemoScenario)
#include "tst_demoscenario.moc"
