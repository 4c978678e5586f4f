#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "playcontorllertestaccess.h"
#include "taskfixtures.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace fixtures;

namespace {

// 2026-01-04 is a Sunday, 2026-01-05 a Monday.
const QDate kSunday(2026, 1, 4);
const QDate kMonday(2026, 1, 5);

// "id|startDate|endDate|hh:mm-hh:mm[,hh:mm-hh:mm]|mission_cycle" with the
// dates "yyyy-MM-dd" (anything else is an invalid date).
QSharedPointer<stru_Task> scheduled(const QString &spec)
{
    const QStringList f = spec.split(QLatin1Char('|'));
    auto t = QSharedPointer<stru_Task>::create();
    t->id = f.at(0).toInt();
    t->startDate = QDate::fromString(f.at(1), QStringLiteral("yyyy-MM-dd"));
    t->endDate = QDate::fromString(f.at(2), QStringLiteral("yyyy-MM-dd"));
    for (const QString &range : f.at(3).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        auto slot = QSharedPointer<TaskTimeSlot>::create();
        slot->start = TaskTimeSlot::parseStart(range.section(QLatin1Char('-'), 0, 0));
        slot->end = TaskTimeSlot::parseEnd(range.section(QLatin1Char('-'), 1, 1));
        t->timeSlots.append(slot);
    }
    t->weekdays = stru_Task::weekdaysFromMissionCycle(f.at(4));
    t->resources = resources({ t->id * 10 });
    return t;
}

// A task with every field of its content set to something other than the
// default, built anew for each call (no shared resources between two).
QSharedPointer<stru_Task> fullTask(bool isNewTask)
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = 40;
    t->name = QStringLiteral("Morning");
    t->isNewTask = isNewTask;
    t->taskTypeId = 3;
    t->taskTypeName = QStringLiteral("Music");
    t->isRandom = true;
    t->weekdays = stru_Task::weekdaysFromMissionCycle(QStringLiteral("1,3,5"));
    t->startDate = QDate(2026, 1, 5);
    t->endDate = QDate(2026, 1, 5);
    for (const auto &range : { qMakePair(QTime(8, 0), QTime(12, 0)), qMakePair(QTime(14, 0), QTime(23, 59, 59)) }) {
        auto slot = QSharedPointer<TaskTimeSlot>::create();
        slot->start = range.first;
        slot->end = range.second;
        t->timeSlots.append(slot);
    }
    for (int id : { 1, 2, 3 }) {
        auto r = resource(id, QStringLiteral("song%1").arg(id), 180 + id);
        r->url = QStringLiteral("http://127.0.0.1/%1.mp3").arg(id);
        t->resources.append(r);
    }
    t->isLoop = true;
    t->loopCycle = 2;
    t->loopPlayNumber = 1;
    t->loopPlayWay = 1;
    t->loopResources = resources({ 11, 12 });
    return t;
}

using TaskChange = std::function<void(stru_Task &)>;

// What sameTaskContent is asked about: the second task of a pair is changed
// by one of these.
const QHash<QString, TaskChange> &taskChanges()
{
    static const QHash<QString, TaskChange> changes {
        { "nothing", [](stru_Task &) {} },
        { "id", [](stru_Task &t) { t.id = 41; } },
        { "name", [](stru_Task &t) { t.name += QLatin1Char('!'); } },
        { "isClose", [](stru_Task &t) { t.isClose = true; } },
        { "isDefault", [](stru_Task &t) { t.isDefault = true; } },
        { "isNewTask", [](stru_Task &t) { t.isNewTask = !t.isNewTask; } },
        { "taskTypeId", [](stru_Task &t) { t.taskTypeId = 4; } },
        { "taskTypeName", [](stru_Task &t) { t.taskTypeName = QStringLiteral("Ads"); } },
        { "isRandom", [](stru_Task &t) { t.isRandom = false; } },
        { "weekday", [](stru_Task &t) { t.weekdays[6] = true; } },
        { "slot start", [](stru_Task &t) { t.timeSlots[1]->start = QTime(14, 1); } },
        { "slot end", [](stru_Task &t) { t.timeSlots[0]->end = QTime(12, 30); } },
        { "slot dropped", [](stru_Task &t) { t.timeSlots.removeLast(); } },
        { "slots swapped", [](stru_Task &t) { t.timeSlots.swapItemsAt(0, 1); } },
        { "null slot", [](stru_Task &t) { t.timeSlots[0].reset(); } },
        { "start date", [](stru_Task &t) { t.startDate = t.startDate.addDays(1); } },
        { "end date", [](stru_Task &t) { t.endDate = t.endDate.addDays(1); } },
        { "resource id", [](stru_Task &t) { t.resources[1]->id = 9; } },
        { "resource name", [](stru_Task &t) { t.resources[1]->name = QStringLiteral("other"); } },
        { "resource url", [](stru_Task &t) { t.resources[1]->url += QLatin1Char('?'); } },
        { "resource duration", [](stru_Task &t) { t.resources[1]->duration = 0; } },
        { "resources reordered", [](stru_Task &t) { t.resources.swapItemsAt(0, 2); } },
        { "resource added", [](stru_Task &t) { t.resources.append(resource(4)); } },
        { "null resource", [](stru_Task &t) { t.resources[2].reset(); } },
        { "isLoop", [](stru_Task &t) { t.isLoop = false; } },
        { "loopCycle", [](stru_Task &t) { t.loopCycle = 3; } },
        { "loopPlayNumber", [](stru_Task &t) { t.loopPlayNumber = 2; } },
        { "loopPlayWay 1 to 2", [](stru_Task &t) { t.loopPlayWay = 2; } },
        { "loop resource name", [](stru_Task &t) { t.loopResources[0]->name = QStringLiteral("jingle"); } },
        { "loop resources reordered", [](stru_Task &t) { t.loopResources.swapItemsAt(0, 1); } },
        { "loop resource dropped", [](stru_Task &t) { t.loopResources.removeFirst(); } },
        // What the controller writes into tasks it plays.
        { "playEffect", [](stru_Task &t) { t.playEffect = 1; } },
    };
    return changes;
}

QString weekdayBits(const QVector<bool> &weekdays)
{
    QString bits;
    for (bool on : weekdays)
        bits.append(on ? QLatin1Char('1') : QLatin1Char('0'));
    return bits;
}

} // namespace

class tst_PlayContorller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void missionCycle_data();
    void missionCycle();
    void slotTimes_data();
    void slotTimes();
    void recordDefaults();
    void taskIdCounter();
    void sameTaskContent_data();
    void sameTaskContent();

    void matchingTask_data();
    void matchingTask();

    void updateTask_data();
    void updateTask();
    void resourceNames();
    void resourceIdsInForce();
    void refreshCurrentTask_data();
    void refreshCurrentTask();
    void nextDayDocumentKeepsTheTask();

    void backupAndRecover_data();
    void backupAndRecover();
    void addInsertTask_data();
    void addInsertTask();
    void removeTask_data();
    void removeTask();

private:
    static void settle() { QCoreApplication::processEvents(); }

    QTemporaryDir _dir;
    QScopedPointer<Settings> _settings;
    MessageSingalSender _messages;
    QScopedPointer<PlayContorller> _controller;
};

void tst_PlayContorller::initTestCase()
{
    QVERIFY(_dir.isValid());
    auto store = QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat);
    _settings.reset(new Settings(_dir.filePath("system.ini"), store));
}

void tst_PlayContorller::init()
{
    _controller.reset(new PlayContorller(*_settings, _messages));
}

void tst_PlayContorller::cleanup()
{
    _controller.reset();
    Clock::setSource({});
}

void tst_PlayContorller::missionCycle_data()
{
    QTest::addColumn<QString>("cycle");
    QTest::addColumn<QString>("bits"); // Monday first

    QTest::newRow("empty") << ""
                           << "0000000";
    QTest::newRow("out of range and text") << "0,8,x"
                                           << "0000000";
    QTest::newRow("sunday") << "7"
                            << "0000001";
    QTest::newRow("mon wed fri") << "1,3,5"
                                 << "1010100";
    QTest::newRow("empty parts kept and ignored") << ",2,,6,"
                                                  << "0100010";
    QTest::newRow("repeated") << "2,2"
                              << "0100000";
    QTest::newRow("negative") << "-1,1"
                              << "1000000";
}

void tst_PlayContorller::missionCycle()
{
    QFETCH(QString, cycle);
    QFETCH(QString, bits);
    const QVector<bool> weekdays = stru_Task::weekdaysFromMissionCycle(cycle);
    QCOMPARE(weekdays.size(), 7);
    QCOMPARE(weekdayBits(weekdays), bits);
}

void tst_PlayContorller::slotTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("end");

    QTest::newRow("23:59 ends at the last second") << "23:59" << QTime(23, 59) << QTime(23, 59, 59);
    QTest::newRow("23:58 as read") << "23:58" << QTime(23, 58) << QTime(23, 58);
    QTest::newRow("morning") << "09:00" << QTime(9, 0) << QTime(9, 0);
    QTest::newRow("midnight") << "00:00" << QTime(0, 0) << QTime(0, 0);
    QTest::newRow("not a time") << "9 Uhr" << QTime() << QTime();
    QTest::newRow("empty") << "" << QTime() << QTime();
    QTest::newRow("out of range") << "24:00" << QTime() << QTime();
}

void tst_PlayContorller::slotTimes()
{
    QFETCH(QString, text);
    QFETCH(QTime, start);
    QFETCH(QTime, end);
    QCOMPARE(TaskTimeSlot::parseStart(text), start);
    QCOMPARE(TaskTimeSlot::parseEnd(text), end);
}

void tst_PlayContorller::recordDefaults()
{
    const stru_Task task;
    QCOMPARE(task.weekdays, QVector<bool>(7, false));
    QCOMPARE(task.loopPlayNumber, 1);
    QCOMPARE(task.loopPlayWay, 1);
    QCOMPARE(task.playEffect, 0);
    QVERIFY(!task.isDefault && !task.isClose && !task.isLoop && !task.isRandom && !task.isNewTask);
    QVERIFY(task.startDate.isNull() && task.endDate.isNull());
    const TaskTimeSlot slot;
    QVERIFY(slot.start.isNull() && slot.end.isNull());
    QCOMPARE(stru_Resources().duration, 0);
}

void tst_PlayContorller::taskIdCounter()
{
    const int first = stru_Task::nextTaskId();
    QVERIFY(first >= 0);
    QCOMPARE(stru_Task::nextTaskId(), first + 1);
    QCOMPARE(stru_Task::nextTaskId(), first + 2);
}

void tst_PlayContorller::sameTaskContent_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<int>("givenWay"); // loopPlayWay of both as built
    QTest::addColumn<int>("heldWay"); // loopPlayWay of the first afterwards
    QTest::addColumn<QString>("change"); // applied to the second
    QTest::addColumn<bool>("same");

    QTest::newRow("equal") << false << 1 << 1 << "nothing" << true;
    QTest::newRow("equal, new format") << true << 1 << 1 << "nothing" << true;
    QTest::newRow("ids differ") << false << 1 << 1 << "id" << true;
    QTest::newRow("ids differ, new format") << true << 1 << 1 << "id" << true;
    const QStringList changed { "name", "isClose", "isDefault", "isNewTask", "taskTypeId", "taskTypeName", "isRandom",
        "weekday", "slot start", "slot end", "slot dropped", "slots swapped", "null slot", "resource id",
        "resource name", "resource url", "resource duration", "resources reordered", "resource added", "null resource",
        "isLoop", "loopCycle", "loopPlayNumber", "loopPlayWay 1 to 2", "loop resource name", "loop resources reordered",
        "loop resource dropped" };
    for (const QString &change : changed)
        QTest::newRow(qPrintable(change)) << false << 1 << 1 << change << false;
    // The new-format flag does not make everything else equal.
    QTest::newRow("resource id, new format") << true << 1 << 1 << "resource id" << false;
    QTest::newRow("loopCycle, new format") << true << 1 << 1 << "loopCycle" << false;
    // A new-format task's dates are those of its document.
    QTest::newRow("start date") << false << 1 << 1 << "start date" << false;
    QTest::newRow("end date") << false << 1 << 1 << "end date" << false;
    QTest::newRow("start date, new format") << true << 1 << 1 << "start date" << true;
    QTest::newRow("end date, new format") << true << 1 << 1 << "end date" << true;
    // The controller rewrote what the first task's producer gave.
    QTest::newRow("playEffect") << false << 1 << 1 << "playEffect" << true;
    QTest::newRow("way 3 rewritten to 2") << false << 3 << 2 << "nothing" << true;
    QTest::newRow("way 0 rewritten to 2, new format") << true << 0 << 2 << "nothing" << true;
}

void tst_PlayContorller::sameTaskContent()
{
    QFETCH(bool, isNewTask);
    QFETCH(int, givenWay);
    QFETCH(int, heldWay);
    QFETCH(QString, change);
    QFETCH(bool, same);

    const auto held = fullTask(isNewTask);
    held->loopPlayWay = givenWay;
    const auto incoming = fullTask(isNewTask);
    incoming->loopPlayWay = givenWay;
    QVERIFY(taskChanges().contains(change));
    taskChanges().value(change)(*incoming);
    held->loopPlayWay = heldWay;

    QCOMPARE(::sameTaskContent(*held, *incoming), same);
    QCOMPARE(::sameTaskContent(*incoming, *held), same);
    QVERIFY(::sameTaskContent(*incoming, *incoming));
}

void tst_PlayContorller::matchingTask_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("tasks");
    QTest::addColumn<QString>("defaultTask"); // "" none, "90" open, "90c" closed
    QTest::addColumn<bool>("insert");
    QTest::addColumn<int>("expected"); // -1 for none

    const QString all = QStringLiteral("1,2,3,4,5,6,7");
    auto at = [](const QDate &d, int h, int m, int s = 0, int ms = 0) { return QDateTime(d, QTime(h, m, s, ms)); };
    const QString mon = kMonday.toString(Qt::ISODate);
    const QString sun = kSunday.toString(Qt::ISODate);

    QTest::newRow("list order wins") << at(kMonday, 8, 30)
                                     << QStringList { "2|2026-01-01|2026-12-31|08:00-09:00|" + all,
                                            "1|2026-01-01|2026-12-31|07:00-10:00|" + all }
                                     << "" << false << 2;
    QTest::newRow("later task when the first is out of its slot")
        << at(kMonday, 9, 30)
        << QStringList { "2|2026-01-01|2026-12-31|08:00-09:00|" + all, "1|2026-01-01|2026-12-31|07:00-10:00|" + all }
        << "" << false << 1;
    QTest::newRow("last millisecond of the slot")
        << at(kMonday, 8, 59, 59, 999) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "" << false
        << 1;
    QTest::newRow("slot end is exclusive")
        << at(kMonday, 9, 0, 0, 0) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "" << false << -1;
    QTest::newRow("slot start is inclusive")
        << at(kMonday, 8, 0) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "" << false << 1;
    QTest::newRow("second slot") << at(kMonday, 14, 0)
                                 << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00,13:00-15:00|" + all } << ""
                                 << false << 1;
    QTest::newRow("23:59 covers the last minute")
        << at(kMonday, 23, 59, 30) << QStringList { "1|2026-01-01|2026-12-31|20:00-23:59|" + all } << "" << false << 1;
    QTest::newRow("one-day range at start of slot")
        << at(kMonday, 8, 0) << QStringList { "1|" + mon + "|" + mon + "|08:00-09:00|" + all } << "" << false << 1;
    QTest::newRow("end date yesterday") << at(kMonday, 8, 30)
                                        << QStringList { "1|2026-01-01|" + sun + "|08:00-09:00|" + all } << "" << false
                                        << -1;
    QTest::newRow("start date tomorrow") << at(kSunday, 8, 30)
                                         << QStringList { "1|" + mon + "|2026-12-31|08:00-09:00|" + all } << "" << false
                                         << -1;
    QTest::newRow("invalid start date never excludes")
        << at(kMonday, 8, 30) << QStringList { "1|bad|2026-12-31|08:00-09:00|" + all } << "" << false << 1;
    QTest::newRow("invalid end date always excludes")
        << at(kMonday, 8, 30) << QStringList { "1|2026-01-01|bad|08:00-09:00|" + all } << "" << false << -1;
    QTest::newRow("sunday uses the seventh flag")
        << at(kSunday, 8, 30)
        << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|1,2,3,4,5,6", "2|2026-01-01|2026-12-31|08:00-09:00|7" }
        << "" << false << 2;
    QTest::newRow("sunday-only task on a monday")
        << at(kMonday, 8, 30) << QStringList { "2|2026-01-01|2026-12-31|08:00-09:00|7" } << "" << false << -1;
    QTest::newRow("monday is the first flag")
        << at(kMonday, 8, 30) << QStringList { "2|2026-01-01|2026-12-31|08:00-09:00|1" } << "" << false << 2;
    QTest::newRow("no weekday set") << at(kMonday, 8, 30) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|0,8,x" }
                                    << "" << false << -1;
    QTest::newRow("no time slots") << at(kMonday, 8, 30) << QStringList { "1|2026-01-01|2026-12-31||" + all } << ""
                                   << false << -1;
    QTest::newRow("open default when nothing matches")
        << at(kMonday, 10, 0) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "90" << false << 90;
    QTest::newRow("closed default is never chosen")
        << at(kMonday, 10, 0) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "90c" << false << -1;
    QTest::newRow("scheduled beats default")
        << at(kMonday, 8, 30) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "90" << false << 1;
    QTest::newRow("empty list, default") << at(kMonday, 8, 30) << QStringList() << "90" << false << 90;
    QTest::newRow("insert task beats everything")
        << at(kMonday, 8, 30) << QStringList { "1|2026-01-01|2026-12-31|08:00-09:00|" + all } << "90" << true << -9004;
    QTest::newRow("insert task with nothing else") << at(kMonday, 3, 0) << QStringList() << "" << true << -9004;
}

void tst_PlayContorller::matchingTask()
{
    QFETCH(QDateTime, now);
    QFETCH(QStringList, tasks);
    QFETCH(QString, defaultTask);
    QFETCH(bool, insert);
    QFETCH(int, expected);

    Clock::setSource([now] { return now; });
    QList<QSharedPointer<stru_Task>> list;
    for (const QString &spec : tasks)
        list.append(scheduled(spec));
    if (!defaultTask.isEmpty())
        list.append(taskList({ defaultTask.endsWith('c') ? defaultTask : defaultTask + 'd' }));
    _controller->updateTask(list);
    if (insert)
        _controller->addInsertTask(task(-9004, { 1 }));

    PlayContorllerTestAccess access(_controller.data());
    const QSharedPointer<stru_Task> chosen = access.matchingTask();
    QCOMPARE(chosen ? chosen->id : -1, expected);
}

void tst_PlayContorller::updateTask_data()
{
    QTest::addColumn<QStringList>("before"); // an earlier update
    QTest::addColumn<QStringList>("update");
    QTest::addColumn<QList<int>>("taskList");
    QTest::addColumn<int>("defaultId"); // -1 none
    // The rule the update is made with: "" the one-argument form, "keep"
    // KeepUnlessGiven, "replace" Replace.
    QTest::addColumn<QString>("rule");

    QTest::newRow("plain list") << QStringList() << QStringList { "1", "2" } << QList<int> { 1, 2 } << -1 << "";
    QTest::newRow("replaces the list") << QStringList { "1", "2" } << QStringList { "3" } << QList<int> { 3 } << -1
                                       << "";
    QTest::newRow("default kept apart") << QStringList() << QStringList { "1", "9d", "2" } << QList<int> { 1, 2 } << 9
                                        << "";
    QTest::newRow("only a default keeps the scheduled list")
        << QStringList { "1", "2", "8d" } << QStringList { "9d" } << QList<int> { 1, 2 } << 9 << "";
    QTest::newRow("several defaults, the last wins")
        << QStringList { "7d" } << QStringList { "8d", "1", "9d" } << QList<int> { 1 } << 9 << "";
    QTest::newRow("several defaults only")
        << QStringList { "1" } << QStringList { "8d", "9c" } << QList<int> { 1 } << 9 << "";
    QTest::newRow("empty update clears the list, default stays")
        << QStringList { "1", "8d" } << QStringList() << QList<int>() << 8 << "";
    QTest::newRow("null entries skipped")
        << QStringList() << QStringList { "-", "1", "-", "2" } << QList<int> { 1, 2 } << -1 << "";
    QTest::newRow("default and nulls only")
        << QStringList { "1" } << QStringList { "-", "9d" } << QList<int> { 1 } << 9 << "";
    QTest::newRow("keep: no default in the update")
        << QStringList { "1", "8d" } << QStringList { "2" } << QList<int> { 2 } << 8 << "keep";
    QTest::newRow("replace: no default in the update")
        << QStringList { "1", "8d" } << QStringList { "2" } << QList<int> { 2 } << -1 << "replace";
    QTest::newRow("replace: empty update")
        << QStringList { "1", "8d" } << QStringList() << QList<int>() << -1 << "replace";
    QTest::newRow("replace: the update's default")
        << QStringList { "1", "8d" } << QStringList { "9d", "2" } << QList<int> { 2 } << 9 << "replace";
    QTest::newRow("replace: only a default keeps the scheduled list")
        << QStringList { "1", "8d" } << QStringList { "9c" } << QList<int> { 1 } << 9 << "replace";
    QTest::newRow("replace: the same default again")
        << QStringList { "1", "8d" } << QStringList { "8d" } << QList<int> { 1 } << 8 << "replace";
}

void tst_PlayContorller::updateTask()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, update);
    QFETCH(QList<int>, taskList);
    QFETCH(int, defaultId);
    QFETCH(QString, rule);

    Clock::setSource([] { return QDateTime(kMonday, QTime(10, 0)); });
    if (!before.isEmpty())
        _controller->updateTask(fixtures::taskList(before));
    if (rule.isEmpty())
        _controller->updateTask(fixtures::taskList(update));
    else
        _controller->updateTask(fixtures::taskList(update),
            rule == "replace" ? PlayContorller::DefaultTask::Replace : PlayContorller::DefaultTask::KeepUnlessGiven);
    settle();

    PlayContorllerTestAccess access(_controller.data());
    QCOMPARE(ids(access.taskList()), taskList);
    QCOMPARE(access.defaultTask() ? access.defaultTask()->id : -1, defaultId);
    // The drop-down shows the scheduled list, never a default task.
    QCOMPARE(ids(_controller->taskComboModel()->tasks()), taskList);
    // What the next tick chooses (every scheduled task of the fixtures plays
    // all day): a dropped default task is no longer among it.
    const QSharedPointer<stru_Task> chosen = access.matchingTask();
    const bool defaultOpen = access.defaultTask() && !access.defaultTask()->isClose;
    QCOMPARE(chosen ? chosen->id : -1, !taskList.isEmpty() ? taskList.first() : defaultOpen ? defaultId : -1);
}

void tst_PlayContorller::resourceNames()
{
    QVERIFY(!_controller->hasResourceNames());
    auto first = task(1, { 10, 11 }, { 12 });
    _controller->updateTask({ first });
    QCOMPARE(_controller->resourceNames().keys(), (QList<int> { 10, 11, 12 }));
    QVERIFY(_controller->hasResourceNames());

    // Later names overwrite, nothing is forgotten (also not by an empty update).
    auto second = task(2, { 11 });
    second->resources.first()->name = QStringLiteral("renamed");
    _controller->updateTask({ second });
    _controller->updateTask({});
    const QMap<int, QString> names = _controller->resourceNames();
    QCOMPARE(names.keys(), (QList<int> { 10, 11, 12 }));
    QCOMPARE(names.value(11), QStringLiteral("renamed"));
    QCOMPARE(names.value(12), QStringLiteral("song12"));
}

// Every resource of what is in force, and nothing of what is gone: the
// clean-up of old songs keeps exactly these.
void tst_PlayContorller::resourceIdsInForce()
{
    QCOMPARE(_controller->resourceIdsInForce(), QSet<int> { 0 });
    PlayContorllerTestAccess access(_controller.data());
    access.setPlayTask(task(3, { 30 }, { 31 }));
    _controller->updateTask({ task(1, { 10, 11 }, { 12 }), defaultTask(5, false, { 50 }) });
    _controller->addInsertTask(task(7, { 70 }));
    _controller->addInsertTask(task(8, { 80 }, { 81 }));
    access.locked([](PlayContorller &c) { PlayContorllerTestAccess::setCurrentResourceId(c, 90); });
    settle();
    QCOMPARE(_controller->resourceIdsInForce(), (QSet<int> { 10, 11, 12, 50, 30, 31, 70, 80, 81, 90 }));

    _controller->updateTask({ task(2, { 20 }) }, PlayContorller::DefaultTask::Replace);
    settle();
    QCOMPARE(_controller->resourceIdsInForce(), (QSet<int> { 20, 30, 31, 70, 80, 81, 90 }));
}

void tst_PlayContorller::refreshCurrentTask_data()
{
    QTest::addColumn<QList<int>>("newOrder");
    QTest::addColumn<int>("playingId");
    QTest::addColumn<bool>("selected"); // a row was selected before
    QTest::addColumn<int>("expectedRow"); // -1: no selection
    QTest::addColumn<int>("expectedIndex");

    QTest::newRow("reordered, last row") << QList<int> { 3, 1, 2 } << 2 << true << 2 << 0;
    QTest::newRow("reordered, first row") << QList<int> { 2, 3, 1 } << 2 << true << 0 << 1;
    QTest::newRow("no selection before") << QList<int> { 3, 1, 2 } << 2 << false << -1 << 0;
    QTest::newRow("no selection, middle") << QList<int> { 3, 2, 1 } << 2 << false << -1 << 2;
    QTest::newRow("song gone from the list") << QList<int> { 4, 5 } << 2 << true << -1 << 0;
    QTest::newRow("duplicate id, last wins") << QList<int> { 2, 1, 2, 3 } << 2 << true << 2 << 3;
}

void tst_PlayContorller::refreshCurrentTask()
{
    QFETCH(QList<int>, newOrder);
    QFETCH(int, playingId);
    QFETCH(bool, selected);
    QFETCH(int, expectedRow);
    QFETCH(int, expectedIndex);

    PlayContorllerTestAccess access(_controller.data());
    auto original = task(5, { 1, 2, 3 });
    _controller->updateTask({ original });
    access.locked([&](PlayContorller &c) {
        PlayContorllerTestAccess::setPlayTaskHeld(c, original);
        // The play loop has started the song with id playingId at its row.
        const int row = playingId - 1;
        PlayContorllerTestAccess::setCurrentResourceId(c, playingId);
        PlayContorllerTestAccess::setCurrentMusicName(c, QStringLiteral("song%1").arg(playingId));
        PlayContorllerTestAccess::setPosition(c, row + 1, 1, {});
        if (selected) {
            PlayContorllerTestAccess::selectPeriodRow(c, row);
            PlayContorllerTestAccess::markPlaying(c, row, -1);
        }
    });
    settle();
    QSignalSpy changes(_controller.data(), &PlayContorller::playTaskChange);

    auto refreshed = task(5, newOrder);
    _controller->updateTask({ refreshed });
    settle();

    QCOMPARE(_controller->currentTask(), refreshed);
    QCOMPARE(changes.count(), 1);
    // The song keeps playing.
    QCOMPARE(_controller->currentMusicName(), QStringLiteral("song%1").arg(playingId));
    QCOMPARE(_controller->playModel()->rowCount(), newOrder.size());
    QCOMPARE(_controller->playModel()->resources().first()->id, newOrder.first());
    QCOMPARE(access.index(), expectedIndex);
    const QModelIndex current = _controller->playSelectionModel()->currentIndex();
    QCOMPARE(current.isValid() ? current.row() : -1, expectedRow);
    if (expectedRow >= 0) {
        QVERIFY(_controller->playSelectionModel()->isSelected(current));
        QCOMPARE(current.column(), 0);
    }
    if (selected)
        QCOMPARE(_controller->playModel()->playingRow(), expectedRow);
}

void tst_PlayContorller::nextDayDocumentKeepsTheTask()
{
    // A new-format task is dated with its document; the next day's document
    // repeats it with the new date.
    QDate today = kSunday;
    Clock::setSource([&today] { return QDateTime(today, QTime(10, 0)); });
    const auto dated = [](const QDate &day) {
        auto t = task(stru_Task::nextTaskId(), { 1, 2 });
        t->isNewTask = true;
        t->name = QStringLiteral("Morning");
        t->startDate = day;
        t->endDate = day;
        return t;
    };
    PlayContorllerTestAccess access(_controller.data());
    const auto first = dated(kSunday);
    _controller->updateTask({ first });
    access.setPlayTask(access.matchingTask());
    QCOMPARE(_controller->currentTask(), first);
    access.locked([](PlayContorller &c) { PlayContorllerTestAccess::setPosition(c, 1, 1, {}); });

    today = kMonday;
    QVERIFY(!access.matchingTask()); // yesterday's task is over
    const auto next = dated(kMonday);
    _controller->updateTask({ next });

    // The task in force is the one that came, under the id it played with.
    QCOMPARE(next->id, first->id);
    QCOMPARE(_controller->currentTask(), next);
    QCOMPARE(access.matchingTask(), next);
    QCOMPARE(access.index(), 1);
    QCOMPARE(access.slotCount(), 1);
}

void tst_PlayContorller::backupAndRecover_data()
{
    QTest::addColumn<int>("count"); // songs of the interrupted task
    QTest::addColumn<int>("index"); // _index when the insert task takes over
    QTest::addColumn<int>("slotCount");
    QTest::addColumn<int>("savedIndex");
    QTest::addColumn<int>("savedCount");
    QTest::addColumn<int>("resumedCount"); // songs when it resumes (update meanwhile)
    QTest::addColumn<bool>("sameTask"); // the resumed task is the interrupted one
    QTest::addColumn<int>("resumedIndex");
    QTest::addColumn<int>("resumedSlotCount");

    QTest::newRow("mid playlist") << 5 << 3 << 4 << 2 << 3 << 5 << true << 2 << 3;
    QTest::newRow("index 0 replays the last song") << 5 << 0 << 5 << 4 << 4 << 5 << true << 4 << 4;
    QTest::newRow("slot count not below 0") << 5 << 1 << 0 << 0 << 0 << 5 << true << 0 << 0;
    QTest::newRow("shortened playlist") << 5 << 4 << 4 << 3 << 3 << 2 << true << 1 << 3;
    QTest::newRow("shortened to one song") << 5 << 0 << 2 << 4 << 1 << 1 << true << 0 << 1;
    QTest::newRow("another task resumes fresh") << 5 << 3 << 4 << 2 << 3 << 5 << false << 0 << 0;
    QTest::newRow("empty playlist") << 0 << 0 << 0 << -1 << 0 << 0 << true << 0 << 0;
}

void tst_PlayContorller::backupAndRecover()
{
    QFETCH(int, count);
    QFETCH(int, index);
    QFETCH(int, slotCount);
    QFETCH(int, savedIndex);
    QFETCH(int, savedCount);
    QFETCH(int, resumedCount);
    QFETCH(bool, sameTask);
    QFETCH(int, resumedIndex);
    QFETCH(int, resumedSlotCount);

    QList<int> ids;
    for (int i = 0; i < count; ++i)
        ids.append(i + 1);
    auto scheduledTask = task(7, ids);
    _controller->updateTask({ scheduledTask });
    PlayContorllerTestAccess access(_controller.data());
    const std::vector<int> order { 4, 2, 0, 3, 1 };
    access.locked([&](PlayContorller &c) {
        PlayContorllerTestAccess::setPlayTaskHeld(c, scheduledTask);
        PlayContorllerTestAccess::setPosition(c, index, slotCount, order);
    });

    auto insert = task(-9004, { 100, 101 });
    insert->playEffect = 1;
    _controller->addInsertTask(insert);
    QCOMPARE(insert->playEffect, 0);

    // The tick: the insert task wins and interrupts the scheduled task.
    access.locked([&](PlayContorller &c) {
        PlayContorllerTestAccess::setPlayTaskHeld(c, PlayContorllerTestAccess::matchingTaskHeld(c));
    });
    QCOMPARE(_controller->currentTask(), insert);
    QVERIFY(access.taskFrag());
    QCOMPARE(access.taskFrag()->taskId, 7);
    QCOMPARE(access.taskFrag()->index, savedIndex);
    QCOMPARE(access.taskFrag()->count, savedCount);
    QCOMPARE(access.taskFrag()->order, order);
    QCOMPARE(access.index(), 0);
    QCOMPARE(access.slotCount(), 0);
    QVERIFY(access.playOrder().empty());
    QTRY_COMPARE(access.tickInterval(), 100);
    QVERIFY(access.tickActive());
    settle();
    QCOMPARE(_controller->playModel()->rowCount(), 2);

    // While the insert task plays the schedule may change.
    QList<int> resumedIds;
    for (int i = 0; i < resumedCount; ++i)
        resumedIds.append(i + 1);
    auto resumed = task(sameTask ? 7 : 8, resumedIds);
    _controller->updateTask({ resumed });
    QVERIFY(access.taskFrag());

    access.locked([&](PlayContorller &c) {
        PlayContorllerTestAccess::finishInsertTask(c);
        PlayContorllerTestAccess::setPlayTaskHeld(c, PlayContorllerTestAccess::matchingTaskHeld(c));
    });
    QCOMPARE(_controller->currentTask(), resumed);
    QVERIFY(!access.taskFrag());
    QCOMPARE(access.index(), resumedIndex);
    QCOMPARE(access.slotCount(), resumedSlotCount);
    QCOMPARE(access.playOrder(), sameTask ? order : std::vector<int>());
    if (resumedCount > 0)
        QVERIFY(access.index() < resumedCount);
}

void tst_PlayContorller::addInsertTask_data()
{
    QTest::addColumn<bool>("active"); // an insert task is already active
    QTest::addColumn<int>("expectedActive");
    QTest::addColumn<int>("expectedQueue");
    QTest::addColumn<float>("expectedProgress");
    QTest::addColumn<int>("expectedPlayEffect");

    QTest::newRow("becomes active") << false << 2 << 0 << 0.0f << 0;
    QTest::newRow("queued behind the active one") << true << 1 << 1 << 0.75f << 1;
}

void tst_PlayContorller::addInsertTask()
{
    QFETCH(bool, active);
    QFETCH(int, expectedActive);
    QFETCH(int, expectedQueue);
    QFETCH(float, expectedProgress);
    QFETCH(int, expectedPlayEffect);

    PlayContorllerTestAccess access(_controller.data());
    if (active)
        _controller->addInsertTask(task(1, { 1 }));
    access.setInsertProgress(0.75f);

    auto incoming = task(2, { 2 });
    incoming->playEffect = 1;
    _controller->addInsertTask(incoming);
    _controller->addInsertTask(QSharedPointer<stru_Task>()); // ignored

    QCOMPARE(access.insertTask()->id, expectedActive);
    QCOMPARE(access.insertQueueSize(), expectedQueue);
    QCOMPARE(access.insertProgress(), expectedProgress);
    QCOMPARE(incoming->playEffect, expectedPlayEffect);
    // Nothing switches before the next tick.
    QVERIFY(!_controller->currentTask());
}

void tst_PlayContorller::removeTask_data()
{
    QTest::addColumn<int>("removeId");
    QTest::addColumn<QList<int>>("remaining");
    QTest::addColumn<bool>("currentRemoved");

    QTest::newRow("the current task") << 1 << QList<int> { 2 } << true;
    QTest::newRow("another task") << 2 << QList<int> { 1 } << false;
    QTest::newRow("unknown id") << 42 << QList<int> { 1, 2 } << false;
}

void tst_PlayContorller::removeTask()
{
    QFETCH(int, removeId);
    QFETCH(QList<int>, remaining);
    QFETCH(bool, currentRemoved);

    PlayContorllerTestAccess access(_controller.data());
    auto current = task(1, { 10, 11 }, { 12 });
    _controller->updateTask({ current, task(2, { 20 }) });
    access.locked([&](PlayContorller &c) {
        PlayContorllerTestAccess::setPlayTaskHeld(c, current);
        PlayContorllerTestAccess::setCurrentMusicName(c, QStringLiteral("song10"));
    });
    settle();
    QCOMPARE(_controller->playModel()->rowCount(), 2);
    QSignalSpy changes(_controller.data(), &PlayContorller::playTaskChange);

    _controller->removeTask(removeId);
    settle();

    QCOMPARE(ids(access.taskList()), remaining);
    QCOMPARE(ids(_controller->taskComboModel()->tasks()), remaining);
    QCOMPARE(_controller->currentTaskId(), currentRemoved ? -1 : 1);
    QCOMPARE(_controller->playModel()->rowCount(), currentRemoved ? 0 : 2);
    QCOMPARE(_controller->insertModel()->rowCount(), currentRemoved ? 0 : 1);
    QCOMPARE(changes.count(), currentRemoved ? 2 : 0);
    // The song that plays is left to finish.
    QCOMPARE(_controller->currentMusicName(), QStringLiteral("song10"));
}

QTEST_MAIN(tst_PlayContorller)
#include "tst_playcontorller.moc"
