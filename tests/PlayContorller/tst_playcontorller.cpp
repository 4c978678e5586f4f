/*
 * Tests the task records and their comparison on their own, then the controller together with the
 * view models that follow it. For each test a new controller is built with a fake player, and the
 * views attach to it. The usual path is an update from the test's thread, a tick run on the play
 * thread when a task has to be chosen, and then settle(), which delivers what was queued for the
 * models before anything is compared. Tests that depend on the time of day install a fixed clock
 * first, and cleanup removes it again.
 */
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "Settings/settings.h"
#include "UI/playPage/playtasktablemodel.h"
#include "UI/playPage/playviewmodels.h"
#include "Util/clock.h"
#include "playtick.h"
#include "taskfixtures.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace fixtures;

namespace {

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
    // Monday, Wednesday and Friday are on, so the "weekday" change, which switches on index 6,
    // really alters the value.
    t->weekdays = stru_Task::weekdaysFromMissionCycle(QStringLiteral("1,3,5"));
    t->startDate = QDate(2026, 1, 5);
    t->endDate = QDate(2026, 1, 5);
    // Two different slots are needed: with one, or with two equal ones, the "slots swapped" change
    // would have no effect.
    for (const auto &range : { qMakePair(QTime(8, 0), QTime(12, 0)), qMakePair(QTime(14, 0), QTime(23, 59, 59)) }) {
        auto slot = QSharedPointer<TaskTimeSlot>::create();
        slot->start = range.first;
        slot->end = range.second;
        t->timeSlots.append(slot);
    }
    // Durations come out as 181, 182 and 183, so each song differs from the others in every field
    // and a swap or a zeroed duration is noticeable.
    for (int id : { 1, 2, 3 }) {
        auto r = resource(id, QStringLiteral("song%1").arg(id), 180 + id);
        r->url = QStringLiteral("http://127.0.0.1/%1.mp3").arg(id);
        t->resources.append(r);
    }
    t->isLoop = true;
    t->loopCycle = 2;
    t->loopPlayNumber = 1;
    t->loopPlayWay = 1;
    // Two loop songs with different ids let the reorder and drop changes be told apart from an
    // untouched list.
    t->loopResources = resources({ 11, 12 });
    return t;
}

using TaskChange = std::function<void(stru_Task &)>;

// What sameTaskContent is asked about: the second task of a pair is changed
// by one of these.
const QHash<QString, TaskChange> &taskChanges()
{
    // Built once and shared by all rows. Several changes write through the shared pointers inside
    // a task, which is why the two tasks of a pair must not share slots or resources.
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

// A player whose song opens from any path and plays until it is destroyed.
class EndlessPlayer final : public Player
{
public:
    // Accepts every path and leaves the error text untouched, so tests need no audio files.
    bool open(const QString &, QString &) override { return true; }
    bool play() override { return true; }
    bool stop() override { return true; }
    // Stays true even after stop(), so polling the player never reports the end of a song, and the
    // current song name stays stable across ticks.
    bool isPlaying() override { return true; }
    QStringList playbackDevices() override { return { QStringLiteral("Fake output") }; }
};

// Lies within the 2000 to 2100 range of the fixture tasks, which play on every weekday, so the
// schedule lets them run at the fixed test time.
const QDate kMonday(2026, 1, 5);

// Index 0 comes first, so "1010100" reads as Monday, Wednesday and Friday, and a failed comparison
// prints the whole week at once.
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
    // Qt Test calls initTestCase once, but init and cleanup around every test function and every
    // data row, so rows share the settings and never a controller.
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

    void resourceNames();
    void resourceIdsInForce();
    void viewFollowsUpdates();
    void viewFollowsARefresh_data();
    void viewFollowsARefresh();
    void removeTask_data();
    void removeTask();

private:
    // Runs the events already queued for the GUI thread. It does not wait for the play thread, so
    // work done there must have finished first, as it has once tickOnPlayThread returns.
    static void settle() { QCoreApplication::processEvents(); }

    // Declaration order matters: members are destroyed in reverse, so the view goes before the
    // controller, and the controller before the messages and settings it was constructed with.
    QTemporaryDir _dir;
    QScopedPointer<Settings> _settings;
    MessageSingalSender _messages;
    QScopedPointer<PlayContorller> _controller;
    QScopedPointer<PlayViewModels> _view;
};

void tst_PlayContorller::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Both settings files live in the temporary directory, so a test run neither reads nor changes
    // the settings of the machine it runs on.
    auto store = QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat);
    _settings.reset(new Settings(_dir.filePath("system.ini"), store));
}

void tst_PlayContorller::init()
{
    _controller.reset(new PlayContorller(*_settings, _messages));
    // Songs play until the test is over.
    _controller->setPlayerFactory([] { return QSharedPointer<Player>(new EndlessPlayer); });
    // Reports every song file as complete, since none of the fixture songs exists on disk.
    _controller->setFileCompleteCheck([](int, const QString &) { return true; });
    // Comes last because the view models are given a raw pointer to the controller, which has to
    // exist by then.
    _view.reset(new PlayViewModels(_controller.data()));
}

void tst_PlayContorller::cleanup()
{
    // The view goes first, as it was built on a raw pointer to the controller destroyed next.
    _view.reset();
    _controller.reset();
    // The clock source is static and outlives the controller, so without this reset the fixed time
    // of one test would carry over into the next.
    Clock::setSource({});
}

// Day numbers 1 to 7 map to positions 0 to 6, so "7" sets only the last bit.
void tst_PlayContorller::missionCycle_data()
{
    QTest::addColumn<QString>("cycle");
    QTest::addColumn<QString>("bits"); // Monday first

    QTest::newRow("empty") << ""
                           << "0000000";
    // Numbers just outside the range on both sides, 0 and 8, and text are dropped without
    // affecting the other days.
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
    // The minus sign is not skipped: "-1" counts as out of range, and only the plain 1 sets
    // Monday.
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

    // Only the end is stretched, to 23:59:59, so a slot ending at 23:59 covers the last minute of
    // the day; the start stays at 23:59:00.
    QTest::newRow("23:59 ends at the last second") << "23:59" << QTime(23, 59) << QTime(23, 59, 59);
    QTest::newRow("23:58 as read") << "23:58" << QTime(23, 58) << QTime(23, 58);
    QTest::newRow("morning") << "09:00" << QTime(9, 0) << QTime(9, 0);
    QTest::newRow("midnight") << "00:00" << QTime(0, 0) << QTime(0, 0);
    // Unreadable text gives a null QTime for start and end alike, which differs from midnight, a
    // valid time.
    QTest::newRow("not a time") << "9 Uhr" << QTime() << QTime();
    QTest::newRow("empty") << "" << QTime() << QTime();
    // 24:00 is not wrapped round to 00:00 but treated like any unreadable text.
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
    // A new record plays on no weekday, yet the vector already holds seven entries, so indexing a
    // day is valid from the start.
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
    // The counter is shared by the whole process, so the test takes whatever number comes first
    // and checks only that the following calls count up by one.
    const int first = stru_Task::nextTaskId();
    QVERIFY(first >= 0);
    QCOMPARE(stru_Task::nextTaskId(), first + 1);
    QCOMPARE(stru_Task::nextTaskId(), first + 2);
}

// Each row builds two equal tasks, applies one named change to the second and sets the first one's
// loopPlayWay to heldWay, which imitates a task the controller already holds.
void tst_PlayContorller::sameTaskContent_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<int>("givenWay"); // loopPlayWay of both as built
    QTest::addColumn<int>("heldWay"); // loopPlayWay of the first afterwards
    QTest::addColumn<QString>("change"); // applied to the second
    QTest::addColumn<bool>("same");

    QTest::newRow("equal") << false << 1 << 1 << "nothing" << true;
    QTest::newRow("equal, new format") << true << 1 << 1 << "nothing" << true;
    // The id takes no part in the comparison: 40 against 41 still counts as the same content.
    QTest::newRow("ids differ") << false << 1 << 1 << "id" << true;
    QTest::newRow("ids differ, new format") << true << 1 << 1 << "id" << true;
    const QStringList changed { "name", "isClose", "isDefault", "isNewTask", "taskTypeId", "taskTypeName", "isRandom",
        "weekday", "slot start", "slot end", "slot dropped", "slots swapped", "null slot", "resource id",
        "resource name", "resource url", "resource duration", "resources reordered", "resource added", "null resource",
        "isLoop", "loopCycle", "loopPlayNumber", "loopPlayWay 1 to 2", "loop resource name", "loop resources reordered",
        "loop resource dropped" };
    // Each of these changes alone, made to an old-format task, must be enough to make the two
    // differ.
    for (const QString &change : changed)
        QTest::newRow(qPrintable(change)) << false << 1 << 1 << change << false;
    // The new-format flag does not make everything else equal.
    QTest::newRow("resource id, new format") << true << 1 << 1 << "resource id" << false;
    // Loop settings still count in the new format; of the differences tried with that flag, only
    // the id and the dates are overlooked.
    QTest::newRow("loopCycle, new format") << true << 1 << 1 << "loopCycle" << false;
    // A new-format task's dates are those of its document.
    QTest::newRow("start date") << false << 1 << 1 << "start date" << false;
    QTest::newRow("end date") << false << 1 << 1 << "end date" << false;
    // The same one-day shift that separates two old-format tasks is ignored once both carry the
    // new-format flag.
    QTest::newRow("start date, new format") << true << 1 << 1 << "start date" << true;
    QTest::newRow("end date, new format") << true << 1 << 1 << "end date" << true;
    // The controller rewrote what the first task's producer gave.
    QTest::newRow("playEffect") << false << 1 << 1 << "playEffect" << true;
    // Both tasks were given 3, and the held one now says 2, yet they count as the same; otherwise
    // an unchanged task arriving again would look changed. The "loopPlayWay 1 to 2" row marks the
    // limit: 1 and 2 remain different.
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

    // Two separate calls, so the change made to the second task cannot reach the first through a
    // shared slot or resource.
    const auto held = fullTask(isNewTask);
    held->loopPlayWay = givenWay;
    const auto incoming = fullTask(isNewTask);
    incoming->loopPlayWay = givenWay;
    // Guards against a mistyped change name: the hash would return an empty function for it, and
    // calling that throws std::bad_function_call.
    QVERIFY(taskChanges().contains(change));
    taskChanges().value(change)(*incoming);
    held->loopPlayWay = heldWay;

    // The leading :: is required, because inside this class the plain name finds the test slot and
    // not the free function.
    QCOMPARE(::sameTaskContent(*held, *incoming), same);
    // The answer must not depend on which task is held and which is incoming.
    QCOMPARE(::sameTaskContent(*incoming, *held), same);
    // A task equals itself even after the change, including the rows that put a null slot or a
    // null resource into it.
    QVERIFY(::sameTaskContent(*incoming, *incoming));
}

void tst_PlayContorller::resourceNames()
{
    QVERIFY(!_controller->hasResourceNames());
    auto first = task(1, { 10, 11 }, { 12 });
    _controller->updateTask({ first });
    // The keys of a QMap come sorted, so the order is fixed; 12 is there because the names of loop
    // resources are collected too.
    QCOMPARE(_controller->resourceNames().keys(), (QList<int> { 10, 11, 12 }));
    QVERIFY(_controller->hasResourceNames());

    // Later names overwrite, nothing is forgotten (also not by an empty update).
    auto second = task(2, { 11 });
    second->resources.first()->name = QStringLiteral("renamed");
    _controller->updateTask({ second });
    // By now song 10 and song 12 belong to no task of the last updates, and their names must still
    // be known.
    _controller->updateTask({});
    const QMap<int, QString> names = _controller->resourceNames();
    QCOMPARE(names.keys(), (QList<int> { 10, 11, 12 }));
    QCOMPARE(names.value(11), QStringLiteral("renamed"));
    QCOMPARE(names.value(12), QStringLiteral("song12"));
}

// Every resource of what is in force: the clean-up of old songs keeps
// exactly these (tst_playsequencer checks the whole rule).
void tst_PlayContorller::resourceIdsInForce()
{
    // Id 0 is in the set even before any task has arrived, and it is there again in the full set
    // below.
    QCOMPARE(_controller->resourceIdsInForce(), QSet<int> { 0 });
    // Brings in 10 and 11 as songs, 12 as a loop song and 50 from a default task, so each source
    // can be recognised by its id in the final set.
    _controller->updateTask({ task(1, { 10, 11 }, { 12 }), defaultTask(5, false, { 50 }) });
    _controller->addInsertTask(task(7, { 70 }));
    // The insert task joins on the play thread.
    QTRY_COMPARE(_controller->activeInsertTask() ? _controller->activeInsertTask()->id : -1, 7);
    QCOMPARE(_controller->resourceIdsInForce(), (QSet<int> { 10, 11, 12, 50, 70, 0 }));
}

// The drop-down shows the scheduled list, never a default task, and marks
// the task the schedule chose.
void tst_PlayContorller::viewFollowsUpdates()
{
    Clock::setSource([] { return QDateTime(kMonday, QTime(10, 0)); });
    // Task 9 is a default task placed between the two scheduled ones, so the expected rows also
    // show that the scheduled order survives its removal.
    _controller->updateTask(taskList({ "1", "9d", "2" }));
    settle();
    QCOMPARE(ids(_view->taskComboModel()->tasks()), (QList<int> { 1, 2 }));
    // An update holding only a default task leaves the scheduled list as it was and does not empty
    // the drop-down.
    _controller->updateTask(taskList({ "8d" }));
    settle();
    QCOMPARE(ids(_view->taskComboModel()->tasks()), (QList<int> { 1, 2 }));
    // Choosing a task happens in the tick. At 10:00 both scheduled tasks are due and the first one
    // wins, hence row 0 and, with its single song 100, one row in the play list.
    tickOnPlayThread(*_controller);
    settle();
    QCOMPARE(_view->taskComboModel()->currentRow(), 0);
    QCOMPARE(_view->shownTask(), _controller->currentTask());
    QCOMPARE(_view->playModel()->rowCount(), 1);
    QCOMPARE(_view->playModel()->playingRow(), 0);

    // A view made later starts from the present.
    PlayViewModels late(_controller.data());
    // No tick runs between building this view and the checks, so its rows and marks have to come
    // from what the controller already holds.
    settle();
    QCOMPARE(ids(late.taskComboModel()->tasks()), (QList<int> { 1, 2 }));
    QCOMPARE(late.taskComboModel()->currentRow(), 0);
    QCOMPARE(late.playModel()->rowCount(), 1);
    QCOMPARE(late.playModel()->playingRow(), 0);
    QCOMPARE(late.playSelectionModel()->currentIndex().row(), 0);
}

void tst_PlayContorller::viewFollowsARefresh_data()
{
    QTest::addColumn<QList<int>>("newOrder");
    QTest::addColumn<int>("expectedRow"); // -1: no selection

    // Song 1 plays throughout. In the order 3, 1, 2 it sits in row 1, and in 2, 3, 1 in row 2.
    QTest::newRow("reordered, middle row") << QList<int> { 3, 1, 2 } << 1;
    QTest::newRow("reordered, last row") << QList<int> { 2, 3, 1 } << 2;
    // The song goes on playing although the new list lacks it, so no row may be selected or
    // marked.
    QTest::newRow("song gone from the list") << QList<int> { 4, 5 } << -1;
    // Song 1 stands in rows 0 and 2 of the new list, and row 2 is the one expected.
    QTest::newRow("duplicate id, last wins") << QList<int> { 1, 2, 1, 3 } << 2;
}

// The current task comes again changed while its first song (id 1) plays:
// the selection and the playing mark follow the song to its new row.
void tst_PlayContorller::viewFollowsARefresh()
{
    QFETCH(QList<int>, newOrder);
    QFETCH(int, expectedRow);

    Clock::setSource([] { return QDateTime(kMonday, QTime(10, 0)); });
    _controller->updateTask({ task(5, { 1, 2, 3 }) });
    tickOnPlayThread(*_controller);
    settle();
    QCOMPARE(_view->playModel()->playingRow(), 0);
    QCOMPARE(_view->playSelectionModel()->currentIndex().row(), 0);
    // Created after the first tick, so the change signals of the initial choice are not counted.
    QSignalSpy changes(_controller.data(), &PlayContorller::playTaskChange);

    // Same id 5 but a new object with different songs, which the controller takes as a new version
    // of the current task.
    auto refreshed = task(5, newOrder);
    _controller->updateTask({ refreshed });
    settle();

    // Compares pointers: the controller must hold the new object itself, and it does so without
    // another tick.
    QCOMPARE(_controller->currentTask(), refreshed);
    QCOMPARE(changes.count(), 1);
    // The song keeps playing.
    QCOMPARE(_controller->currentMusicName(), QStringLiteral("song1"));
    QCOMPARE(_view->playModel()->rowCount(), newOrder.size());
    QCOMPARE(_view->playModel()->resources().first()->id, newOrder.first());
    const QModelIndex current = _view->playSelectionModel()->currentIndex();
    // An invalid index stands for no selection and is compared as -1.
    QCOMPARE(current.isValid() ? current.row() : -1, expectedRow);
    if (expectedRow >= 0) {
        // A selection model keeps the current index and the selected rows apart, so both are
        // checked.
        QVERIFY(_view->playSelectionModel()->isSelected(current));
        QCOMPARE(current.column(), 0);
    }
    QCOMPARE(_view->playModel()->playingRow(), expectedRow);
}

void tst_PlayContorller::removeTask_data()
{
    QTest::addColumn<int>("removeId");
    QTest::addColumn<QList<int>>("remaining");
    QTest::addColumn<bool>("currentRemoved");

    // Task 1 is the one playing. Removing it leaves only task 2 in the drop-down, while removing
    // task 2 or the unknown 42 leaves task 1 playing.
    QTest::newRow("the current task") << 1 << QList<int> { 2 } << true;
    QTest::newRow("another task") << 2 << QList<int> { 1 } << false;
    QTest::newRow("unknown id") << 42 << QList<int> { 1, 2 } << false;
}

// What the view shows after a removal: the lists go with the current task,
// the drop-down keeps the rest, and the song playing is left to finish.
void tst_PlayContorller::removeTask()
{
    QFETCH(int, removeId);
    QFETCH(QList<int>, remaining);
    QFETCH(bool, currentRemoved);

    Clock::setSource([] { return QDateTime(kMonday, QTime(10, 0)); });
    // Two songs and one loop song give the 2 play rows and 1 insert row that remain when another
    // task is removed.
    auto current = task(1, { 10, 11 }, { 12 });
    _controller->updateTask({ current, task(2, { 20 }) });
    tickOnPlayThread(*_controller);
    settle();
    QCOMPARE(_controller->currentMusicName(), QStringLiteral("song10"));
    QCOMPARE(_view->playModel()->rowCount(), 2);
    // Starts counting after the tick that chose task 1, so only signals caused by the removal are
    // seen.
    QSignalSpy changes(_controller.data(), &PlayContorller::playTaskChange);

    _controller->removeTask(removeId);
    settle();

    QCOMPARE(ids(_view->taskComboModel()->tasks()), remaining);
    // -1 is the id reported when there is no current task. No tick follows the removal, so task 2
    // has not been chosen yet.
    QCOMPARE(_controller->currentTaskId(), currentRemoved ? -1 : 1);
    QCOMPARE(_view->playModel()->rowCount(), currentRemoved ? 0 : 2);
    QCOMPARE(_view->insertModel()->rowCount(), currentRemoved ? 0 : 1);
    // Removing the current task emits the signal twice; a removal that does not touch it emits
    // none.
    QCOMPARE(changes.count(), currentRemoved ? 2 : 0);
    // The song that plays is left to finish.
    QCOMPARE(_controller->currentMusicName(), QStringLiteral("song10"));
}

// Provides the application object whose event queue settle() works through. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_PlayContorller)
#include "tst_playcontorller.moc"
