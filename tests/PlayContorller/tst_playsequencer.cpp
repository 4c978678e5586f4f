// What the sequencer decides, without threads, timers, players or files:
// task selection and updates, the saved position, insert tasks, and the loop's
// position through reapplied and changed tasks. The files' wholeness is a
// predicate here.
#include "PlayContorller/playsequencer.h"
#include "taskfixtures.h"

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

} // namespace

namespace {

const QString kFolder = QStringLiteral("/music");

// A day and time the fixtures' tasks all play at.
QDateTime anyMonday()
{
    return QDateTime(kMonday, QTime(10, 0));
}

// What PlayContorller does with the sequencer's answers, with songs that play
// until the test ends them: follow the schedule at a tick, start a song when
// none plays.
struct Loop
{
    PlaySequencer &seq;
    QDateTime now = anyMonday();
    bool playing = false;
    QString playingName;
    QStringList started;

    void tick()
    {
        const PlaySequencer::ScheduleStep step = seq.followSchedule(now);
        if (step.cutSong)
            stop();
        if (!step.goOn)
            return;
        if (playing)
            return;
        const PlaySequencer::Decision decision = seq.nextSong(kFolder, now);
        if (decision.kind == PlaySequencer::Decision::Kind::Start) {
            seq.songStarted(decision, true);
            playing = true;
            playingName = decision.name;
            started << decision.name;
            seq.lookAhead(kFolder, now);
        } else if (decision.kind == PlaySequencer::Decision::Kind::PassEnded) {
            seq.songEnded(0);
        }
    }
    void stop()
    {
        playing = false;
        playingName.clear();
        seq.songStopped();
    }
    // The song ends by itself; the next tick starts the following one.
    void endSong()
    {
        if (!playing)
            return;
        stop();
        seq.songEnded(1.0f);
    }
    void nextSong()
    {
        endSong();
        tick();
    }
};

// How a task document describes one task; each reading gives fresh objects.
struct TaskShape
{
    bool isNewTask = false;
    bool isDefault = false;
    bool isRandom = false;
    int songs = 4;
    int insertSongs = 0;
    int cycle = 0;
    int times = 1;
    int way = 1;
    int legacyId = 1;
    QString prefix = "P";
};

// Task id with n playlist songs named <prefix>0.. (ids id*100 + i) and m
// interludes L0.. (ids id*100 + 50 + j).
QSharedPointer<stru_Task> makeTask(int id, int n, int m = 0, const QString &prefix = "P")
{
    QList<int> songs;
    for (int i = 0; i < n; ++i)
        songs << id * 100 + i;
    QList<int> interludes;
    for (int j = 0; j < m; ++j)
        interludes << id * 100 + 50 + j;
    auto t = task(id, songs, interludes);
    for (int i = 0; i < n; ++i)
        t->resources[i]->name = prefix + QString::number(i);
    for (int j = 0; j < m; ++j)
        t->loopResources[j]->name = "L" + QString::number(j);
    return t;
}

// One reading of a document holding the task: new-format tasks get a fresh
// id from every reading, legacy tasks keep the platform's.
QSharedPointer<stru_Task> readTask(const TaskShape &shape)
{
    auto t = makeTask(shape.legacyId, shape.songs, shape.insertSongs, shape.prefix);
    if (shape.isNewTask)
        t->id = stru_Task::nextTaskId();
    t->isNewTask = shape.isNewTask;
    t->isDefault = shape.isDefault;
    t->isRandom = shape.isRandom;
    t->isLoop = shape.insertSongs > 0;
    t->loopCycle = shape.cycle;
    t->loopPlayNumber = shape.times;
    t->loopPlayWay = shape.way;
    return t;
}

// Plays `count` songs of the current task from where it stands, the first
// `heard` of them heard (the others failed to open), as the loop does.
void playSongs(PlaySequencer &seq, int count, int heard)
{
    for (int i = 0; i < count; ++i) {
        const PlaySequencer::Decision decision = seq.nextSong(kFolder, anyMonday());
        QCOMPARE(decision.kind, PlaySequencer::Decision::Kind::Start);
        seq.songStarted(decision, i < heard);
        seq.songStopped();
    }
}

QStringList lines(const std::vector<PlaySequencer::LogLine> &log)
{
    QStringList texts;
    for (const auto &line : log)
        texts << line.text;
    return texts;
}

} // namespace

class tst_PlaySequencer : public QObject
{
    Q_OBJECT

private slots:
    void matchingTask_data();
    void matchingTask();
    void updateTask_data();
    void updateTask();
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

    void songAtChangesNothing();
    void logsAsTheControllerDid();
    void reapplyDuringASong_data();
    void reapplyDuringASong();
    void savedPositionSurvivesReapply_data();
    void savedPositionSurvivesReapply();
    void changedTaskFollowsTheRules_data();
    void changedTaskFollowsTheRules();
};

void tst_PlaySequencer::matchingTask_data()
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

void tst_PlaySequencer::matchingTask()
{
    QFETCH(QDateTime, now);
    QFETCH(QStringList, tasks);
    QFETCH(QString, defaultTask);
    QFETCH(bool, insert);
    QFETCH(int, expected);

    PlaySequencer seq;
    QList<QSharedPointer<stru_Task>> list;
    for (const QString &spec : tasks)
        list.append(scheduled(spec));
    if (!defaultTask.isEmpty())
        list.append(taskList({ defaultTask.endsWith('c') ? defaultTask : defaultTask + 'd' }));
    seq.updateTask(list, PlaySequencer::DefaultTask::KeepUnlessGiven);
    if (insert)
        seq.addInsertTask(task(-9004, { 1 }));

    const QSharedPointer<stru_Task> chosen = seq.matchingTask(now);
    QCOMPARE(chosen ? chosen->id : -1, expected);
}

void tst_PlaySequencer::updateTask_data()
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

void tst_PlaySequencer::updateTask()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, update);
    QFETCH(QList<int>, taskList);
    QFETCH(int, defaultId);
    QFETCH(QString, rule);

    PlaySequencer seq;
    if (!before.isEmpty())
        seq.updateTask(fixtures::taskList(before), PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.updateTask(fixtures::taskList(update),
        rule == "replace" ? PlaySequencer::DefaultTask::Replace : PlaySequencer::DefaultTask::KeepUnlessGiven);

    // What the drop-down is given: the scheduled list, never a default task.
    QCOMPARE(ids(seq.scheduledTasks()), taskList);
    QCOMPARE(seq.defaultTask() ? seq.defaultTask()->id : -1, defaultId);
    // What the next tick chooses (every scheduled task of the fixtures plays
    // all day): a dropped default task is no longer among it.
    const QSharedPointer<stru_Task> chosen = seq.matchingTask(anyMonday());
    const bool defaultOpen = seq.defaultTask() && !seq.defaultTask()->isClose;
    QCOMPARE(chosen ? chosen->id : -1, !taskList.isEmpty() ? taskList.first() : defaultOpen ? defaultId : -1);
}

// Every resource of what is in force, and nothing of what is gone: the
// clean-up of old songs keeps exactly these.
void tst_PlaySequencer::resourceIdsInForce()
{
    PlaySequencer seq;
    QCOMPARE(seq.resourceIdsInForce(), QSet<int> { 0 });
    // The song last started was 90, of a task played before.
    seq.setPlayTask(task(9, { 90 }));
    playSongs(seq, 1, 1);
    seq.setPlayTask(task(3, { 30 }, { 31 }));
    seq.updateTask(
        { task(1, { 10, 11 }, { 12 }), defaultTask(5, false, { 50 }) }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.addInsertTask(task(7, { 70 }));
    seq.addInsertTask(task(8, { 80 }, { 81 }));
    QCOMPARE(seq.resourceIdsInForce(), (QSet<int> { 10, 11, 12, 50, 30, 31, 70, 80, 81, 90 }));

    seq.updateTask({ task(2, { 20 }) }, PlaySequencer::DefaultTask::Replace);
    QCOMPARE(seq.resourceIdsInForce(), (QSet<int> { 20, 30, 31, 70, 80, 81, 90 }));
}

void tst_PlaySequencer::refreshCurrentTask_data()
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

void tst_PlaySequencer::refreshCurrentTask()
{
    QFETCH(QList<int>, newOrder);
    QFETCH(int, playingId);
    QFETCH(bool, selected);
    QFETCH(int, expectedRow);
    QFETCH(int, expectedIndex);

    PlaySequencer seq;
    auto original = task(5, { 1, 2, 3 });
    seq.updateTask({ original }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.setPlayTask(original);
    // The loop has started the song with id playingId at its row; it still
    // plays (its row marked), or it was marked no more.
    const int row = playingId - 1;
    for (int i = 0; i <= row; ++i) {
        const PlaySequencer::Decision decision = seq.nextSong(kFolder, anyMonday());
        seq.songStarted(decision, true);
    }
    QCOMPARE(seq.currentResourceId(), playingId);
    if (!selected)
        seq.songStopped();
    const int generation = seq.generation();

    auto refreshed = task(5, newOrder);
    const PlaySequencer::Update update = seq.updateTask({ refreshed }, PlaySequencer::DefaultTask::KeepUnlessGiven);

    QCOMPARE(seq.currentTask(), refreshed);
    // Shown afresh once.
    QCOMPARE(seq.generation(), generation + 1);
    QVERIFY(update.refreshed);
    QCOMPARE(seq.position().index, expectedIndex);
    // The mark follows the song when the song was marked.
    QCOMPARE(update.moveMark, selected);
    QCOMPARE(update.moveMark ? update.playingRow : -1, expectedRow);
}

void tst_PlaySequencer::nextDayDocumentKeepsTheTask()
{
    // A new-format task is dated with its document; the next day's document
    // repeats it with the new date.
    const auto dated = [](const QDate &day) {
        auto t = task(stru_Task::nextTaskId(), { 1, 2 });
        t->isNewTask = true;
        t->name = QStringLiteral("Morning");
        t->startDate = day;
        t->endDate = day;
        return t;
    };
    PlaySequencer seq;
    const auto first = dated(kSunday);
    seq.updateTask({ first }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.setPlayTask(seq.matchingTask(QDateTime(kSunday, QTime(10, 0))));
    QCOMPARE(seq.currentTask(), first);
    playSongs(seq, 1, 1);

    const QDateTime monday(kMonday, QTime(10, 0));
    QVERIFY(!seq.matchingTask(monday)); // yesterday's task is over
    const auto next = dated(kMonday);
    seq.updateTask({ next }, PlaySequencer::DefaultTask::KeepUnlessGiven);

    // The task in force is the one that came, under the id it played with.
    QCOMPARE(next->id, first->id);
    QCOMPARE(seq.currentTask(), next);
    QCOMPARE(seq.matchingTask(monday), next);
    QCOMPARE(seq.position().index, 1);
    QCOMPARE(seq.position().slotCount, 1);
}

void tst_PlaySequencer::backupAndRecover_data()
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

void tst_PlaySequencer::backupAndRecover()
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
    scheduledTask->isRandom = true;
    PlaySequencer seq;
    seq.updateTask({ scheduledTask }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.setPlayTask(scheduledTask);
    // To index, slotCount songs of them heard: the rest failed to open.
    if (count > 0) {
        int songs = index;
        while (songs < slotCount)
            songs += count;
        playSongs(seq, songs, slotCount);
    }
    QCOMPARE(seq.position().index, index);
    QCOMPARE(seq.position().slotCount, slotCount);
    const std::vector<int> order = seq.position().playOrder;
    QCOMPARE(static_cast<int>(order.size()), count);

    auto insert = task(-9004, { 100, 101 });
    insert->playEffect = 1;
    seq.addInsertTask(insert);
    QCOMPARE(insert->playEffect, 0);

    // The tick: the insert task wins and interrupts the scheduled task.
    seq.setPlayTask(seq.matchingTask(anyMonday()));
    QCOMPARE(seq.currentTask(), insert);
    QVERIFY(seq.playingInsertTask()); // the tick runs at 100 ms
    QVERIFY(seq.savedPosition());
    QCOMPARE(seq.savedPosition()->taskId, 7);
    QCOMPARE(seq.savedPosition()->index, savedIndex);
    QCOMPARE(seq.savedPosition()->count, savedCount);
    QCOMPARE(seq.savedPosition()->order, order);
    QCOMPARE(seq.position().index, 0);
    QCOMPARE(seq.position().slotCount, 0);
    QVERIFY(seq.position().playOrder.empty());

    // While the insert task plays the schedule may change.
    QList<int> resumedIds;
    for (int i = 0; i < resumedCount; ++i)
        resumedIds.append(i + 1);
    auto resumed = task(sameTask ? 7 : 8, resumedIds);
    seq.updateTask({ resumed }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    QVERIFY(seq.savedPosition());

    // The insert task plays through; the next tick is back on the schedule.
    for (int i = 0; i < 2; ++i) {
        const PlaySequencer::Decision decision = seq.nextSong(kFolder, anyMonday());
        seq.songStarted(decision, true);
        seq.songStopped();
        QCOMPARE(seq.songEnded(1.0f).ended, i == 1);
    }
    QVERIFY(!seq.insertTask());
    QVERIFY(!seq.currentTask());
    seq.setPlayTask(seq.matchingTask(anyMonday()));
    QCOMPARE(seq.currentTask(), resumed);
    QVERIFY(!seq.savedPosition());
    QCOMPARE(seq.position().index, resumedIndex);
    QCOMPARE(seq.position().slotCount, resumedSlotCount);
    QCOMPARE(seq.position().playOrder, sameTask ? order : std::vector<int>());
    if (resumedCount > 0)
        QVERIFY(seq.position().index < resumedCount);
}

void tst_PlaySequencer::addInsertTask_data()
{
    QTest::addColumn<bool>("active"); // an insert task is already active
    QTest::addColumn<int>("expectedActive");
    QTest::addColumn<int>("expectedQueue");
    QTest::addColumn<float>("expectedProgress");
    QTest::addColumn<int>("expectedPlayEffect");

    QTest::newRow("becomes active") << false << 2 << 0 << 0.0f << 0;
    QTest::newRow("queued behind the active one") << true << 1 << 1 << 0.75f << 1;
}

void tst_PlaySequencer::addInsertTask()
{
    QFETCH(bool, active);
    QFETCH(int, expectedActive);
    QFETCH(int, expectedQueue);
    QFETCH(float, expectedProgress);
    QFETCH(int, expectedPlayEffect);

    PlaySequencer seq;
    // An insert task has played a song three quarters through: it is still
    // active, or it had only that song and its pass is over.
    seq.addInsertTask(active ? task(1, { 1, 2 }) : task(9, { 9 }));
    QVERIFY(seq.followSchedule(anyMonday()).goOn);
    const PlaySequencer::Decision decision = seq.nextSong(kFolder, anyMonday());
    seq.songStarted(decision, true);
    seq.songStopped();
    QCOMPARE(seq.songEnded(0.75f).ended, !active);
    QCOMPARE(seq.insertProgress(), 0.75f);
    const QSharedPointer<stru_Task> current = seq.currentTask();

    auto incoming = task(2, { 2 });
    incoming->playEffect = 1;
    seq.addInsertTask(incoming);
    seq.addInsertTask(QSharedPointer<stru_Task>()); // ignored

    QCOMPARE(seq.insertTask()->id, expectedActive);
    QCOMPARE(seq.queuedInsertTasks(), expectedQueue);
    QCOMPARE(seq.insertProgress(), expectedProgress);
    QCOMPARE(incoming->playEffect, expectedPlayEffect);
    // Nothing switches before the next tick.
    QCOMPARE(seq.currentTask(), current);
}

void tst_PlaySequencer::removeTask_data()
{
    QTest::addColumn<int>("removeId");
    QTest::addColumn<QList<int>>("remaining");
    QTest::addColumn<bool>("currentRemoved");

    QTest::newRow("the current task") << 1 << QList<int> { 2 } << true;
    QTest::newRow("another task") << 2 << QList<int> { 1 } << false;
    QTest::newRow("unknown id") << 42 << QList<int> { 1, 2 } << false;
}

void tst_PlaySequencer::removeTask()
{
    QFETCH(int, removeId);
    QFETCH(QList<int>, remaining);
    QFETCH(bool, currentRemoved);

    PlaySequencer seq;
    auto current = task(1, { 10, 11 }, { 12 });
    seq.updateTask({ current, task(2, { 20 }) }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.setPlayTask(current);
    const int generation = seq.generation();

    QCOMPARE(seq.removeTask(removeId), currentRemoved);

    QCOMPARE(ids(seq.scheduledTasks()), remaining);
    QCOMPARE(seq.currentTask() ? seq.currentTask()->id : -1, currentRemoved ? -1 : 1);
    // Removed, nothing is shown any more.
    QCOMPARE(seq.generation(), generation + (currentRemoved ? 1 : 0));
}

void tst_PlaySequencer::songAtChangesNothing()
{
    auto t = makeTask(1, 3, 2);
    t->isLoop = true;
    t->loopCycle = 1;
    t->loopPlayWay = 3;
    PlaySequencer::Position at;
    at.slotCount = 1;
    const PlaySequencer::Song song = PlaySequencer::songAt(*t, at, {});
    QVERIFY(song.isInterlude());
    QCOMPARE(song.row, 0);
    QCOMPARE(t->loopPlayWay, 3);

    // Once an interlude of the whole list is started, the task says so.
    PlaySequencer seq;
    seq.updateTask({ t }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    Loop loop { seq };
    loop.tick();
    loop.nextSong();
    QCOMPARE(loop.started, QStringList({ "P0", "L0" }));
    QCOMPARE(t->loopPlayWay, 2);
}

void tst_PlaySequencer::logsAsTheControllerDid()
{
    // The lines the owner writes, with the texts the log has always had.
    PlaySequencer seq;
    auto t = makeTask(1, 2);
    seq.updateTask({ t }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.followSchedule(anyMonday());
    seq.updateTask({}, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.followSchedule(anyMonday());
    QCOMPARE(lines(seq.takeLog()),
        QStringList({ "updateTask,taskCount:1",
            "updateTask,taskId:1,taskName:\"task1\",isClose:false,resourcesCount:2,loopResourcesCount:0",
            "channge PlayerTask:\"task1\",id:1,resources count:2", "updateTask,taskCount:0", "taskList is empty",
            "当前时段没有匹配任务", "channge PlayerTask is Null" }));
    QVERIFY(seq.takeLog().empty());

    // A song passed over is said once an hour, with its level.
    seq.updateTask({ t }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    seq.setFileWhole(
        [](int id, const QString &path) { return id != 100 && path == QStringLiteral("/music/%1").arg(id); });
    seq.followSchedule(anyMonday());
    seq.takeLog();
    seq.nextSong(kFolder, anyMonday());
    const std::vector<PlaySequencer::LogLine> log = seq.takeLog();
    QCOMPARE(lines(log), QStringList({ "song file not complete, passed over:P0,id:100,taskId:1" }));
    QCOMPARE(log.front().level, QtInfoMsg);
}

void tst_PlaySequencer::reapplyDuringASong_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<bool>("isDefault");
    QTest::addColumn<bool>("isRandom");

    QTest::newRow("legacy") << false << false << false;
    QTest::newRow("legacy, random") << false << false << true;
    QTest::newRow("legacy default task") << false << true << true;
    QTest::newRow("new format") << true << false << false;
    QTest::newRow("new format, random") << true << false << true;
}

void tst_PlaySequencer::reapplyDuringASong()
{
    QFETCH(bool, isNewTask);
    QFETCH(bool, isDefault);
    QFETCH(bool, isRandom);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.isDefault = isDefault;
    shape.isRandom = isRandom;
    shape.songs = 4;
    shape.insertSongs = 2;
    shape.cycle = 2;
    shape.way = 3; // rewritten to 2 by the first interlude
    const auto first = readTask(shape);
    PlaySequencer seq;
    Loop loop { seq };
    seq.updateTask({ first }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    loop.tick();
    loop.nextSong();
    loop.nextSong();
    loop.nextSong(); // the interlude's second song plays
    const int id = seq.currentTask()->id;
    const QString song = loop.playingName;
    const QStringList songs = loop.started;
    const PlaySequencer::Position position = seq.position();
    QCOMPARE(songs.size(), 4);
    QCOMPARE(first->loopPlayWay, 2);

    const auto again = readTask(shape);
    seq.updateTask({ again }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    loop.tick();
    loop.tick();

    QCOMPARE(seq.currentTask()->id, id);
    QCOMPARE(again->id, id);
    QCOMPARE(seq.currentTask(), again);
    QCOMPARE(loop.playingName, song);
    QCOMPARE(loop.started, songs); // nothing cut, nothing started anew
    QCOMPARE(seq.position().playOrder, position.playOrder);
    QCOMPARE(seq.position().nextOrder, position.nextOrder);
    QCOMPARE(seq.position().index, position.index);
    QCOMPARE(seq.position().slotCount, position.slotCount);
    QCOMPARE(seq.position().interludeCount, position.interludeCount);

    // The task goes on from there: the pass ends with the songs not played
    // yet, each song once.
    loop.nextSong();
    loop.nextSong();
    QStringList pass;
    for (const QString &name : qAsConst(loop.started))
        if (name.startsWith('P'))
            pass << name;
    QCOMPARE(pass.size(), 4);
    pass.sort();
    QCOMPARE(pass, QStringList({ "P0", "P1", "P2", "P3" }));
}

void tst_PlaySequencer::savedPositionSurvivesReapply_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::newRow("legacy") << false;
    QTest::newRow("new format") << true;
}

void tst_PlaySequencer::savedPositionSurvivesReapply()
{
    QFETCH(bool, isNewTask);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.songs = 3;
    shape.prefix = "S";
    const auto scheduled = readTask(shape);
    auto insert = makeTask(-9004, 2, 0, "I");
    PlaySequencer seq;
    Loop loop { seq };
    seq.updateTask({ scheduled }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    loop.tick(); // S0 starts
    loop.nextSong(); // S0 ends, S1 starts
    seq.addInsertTask(insert);
    loop.tick(); // cuts S1, I0 starts
    QCOMPARE(seq.currentTask(), insert);
    QCOMPARE(seq.savedPosition()->taskId, scheduled->id);

    // While the insert task plays the document comes again.
    const auto again = readTask(shape);
    seq.updateTask({ again }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    QCOMPARE(again->id, scheduled->id);
    QCOMPARE(seq.currentTask(), insert);
    QCOMPARE(seq.savedPosition()->taskId, scheduled->id);
    loop.nextSong(); // I1
    loop.nextSong(); // the pass is over: back on the schedule
    // Back on the schedule at the song that was cut.
    QCOMPARE(loop.started, QStringList({ "S0", "S1", "I0", "I1", "S1" }));
    QCOMPARE(seq.currentTask(), again);
    loop.nextSong();
    QCOMPARE(loop.started.last(), QString("S2"));
}

void tst_PlaySequencer::changedTaskFollowsTheRules_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("playEffect");
    QTest::addColumn<bool>("sameId"); // the task keeps the id it played under
    QTest::addColumn<QString>("afterTick"); // the song playing after the next tick
    QTest::addColumn<int>("index"); // playlist position after that tick

    // A new id switches at the tick; playEffect 0 cuts the song.
    QTest::newRow("new format, a song added") << true << "song added" << 0 << false << "P0" << 1;
    QTest::newRow("new format, insert-play changed") << true << "cycle" << 0 << false << "P0" << 1;
    QTest::newRow("new format, renamed") << true << "name" << 0 << false << "P0" << 1;
    QTest::newRow("new format, a song added, playEffect 1") << true << "song added" << 1 << false << "P1" << 0;
    // A legacy task keeps the platform's id: the same content under another
    // id is another task.
    QTest::newRow("legacy, another id") << false << "id" << 0 << false << "P0" << 1;
    // A changed task with the current id is refreshed in place: the song
    // plays on and the position follows it.
    QTest::newRow("legacy, a song added") << false << "song added" << 0 << true << "P1" << 2;
}

void tst_PlaySequencer::changedTaskFollowsTheRules()
{
    QFETCH(bool, isNewTask);
    QFETCH(QString, change);
    QFETCH(int, playEffect);
    QFETCH(bool, sameId);
    QFETCH(QString, afterTick);
    QFETCH(int, index);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.songs = 3;
    shape.insertSongs = 1;
    shape.cycle = 5;
    const auto first = readTask(shape);
    PlaySequencer seq;
    Loop loop { seq };
    seq.updateTask({ first }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    loop.tick();
    loop.nextSong();
    QCOMPARE(loop.started, QStringList({ "P0", "P1" }));

    if (change == "song added")
        shape.songs = 4;
    else if (change == "cycle")
        shape.cycle = 3;
    else if (change == "id")
        shape.legacyId = 2;
    const auto changed = readTask(shape);
    if (change == "name")
        changed->name = "renamed";
    changed->playEffect = playEffect;
    seq.updateTask({ changed }, PlaySequencer::DefaultTask::KeepUnlessGiven);
    loop.tick();

    QCOMPARE(seq.currentTask(), changed);
    QCOMPARE(changed->id == first->id, sameId);
    QCOMPARE(loop.playingName, afterTick);
    QCOMPARE(loop.started.size(), afterTick == "P1" ? 2 : 3);
    QCOMPARE(seq.position().index, index);
}

QTEST_APPLESS_MAIN(tst_PlaySequencer)
#include "tst_playsequencer.moc"
