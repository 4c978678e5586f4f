/*
 * Checks the song table model, the task drop-down model, the PlayViewModels object that drives
 * both, and the delivery of messages between threads. Most cases come in pairs: a _data slot lists
 * inputs and expected values, and the slot of the same name runs once per row on a freshly built
 * model, so nothing carries over between rows. The models are changed through their setters and
 * observed through data() and signal spies. Roles 256 to 258 appear as plain numbers, so
 * renumbering them in a model has to be followed here.
 */
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "UI/playPage/playtasktablemodel.h"
#include "UI/playPage/playviewmodels.h"
#include "taskfixtures.h"

#include <QAbstractItemModelTester>
#include <QPixmap>
#include <QSignalSpy>
#include <QThread>
#include <QTranslator>
#include <QtTest>

using namespace fixtures;

class tst_PlayTaskModels : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the rows of a case by name: the slot called like the test with _data added.
    void tableCells_data();
    void tableCells();
    void tableHeaders_data();
    void tableHeaders();
    void tableMarkerRepaint_data();
    void tableMarkerRepaint();
    void tableReset();
    void tableModelContract();

    void comboRows_data();
    void comboRows();
    void comboCurrentTask_data();
    void comboCurrentTask();
    void comboSetTasksKeepsCurrentRow();
    void comboEnglish();

    void viewModelsShowWhatTheyAreTold();

    void messageAcrossThreads_data();
    void messageAcrossThreads();

private:
    // Builds one song per duration, with ids and names counted from 1: songs({ 10, 65 }) puts
    // song1 with 10 s in row 0 and song2 with 65 s in row 1.
    static QList<QSharedPointer<stru_Resources>> songs(const QList<int> &durations)
    {
        QList<QSharedPointer<stru_Resources>> list;
        for (int i = 0; i < durations.size(); ++i)
            list.append(resource(i + 1, QStringLiteral("song%1").arg(i + 1), durations.at(i)));
        return list;
    }
};

// An empty QVariant() as the expected value stands for a cell that has nothing to give under that
// role.
void tst_PlayTaskModels::tableCells_data()
{
    QTest::addColumn<bool>("insert");
    QTest::addColumn<int>("playing");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");

    // Rows 0..10; row 1 lasts 65 s, row 2 600 s, row 3 0 s, row 4 187 s,
    // row 5 1 s, row 6 -3 s.
    const int display = Qt::DisplayRole;
    // The number shown is the row plus one, padded to three digits: row 9 reads 010 and row 10
    // reads 011.
    QTest::newRow("number 001") << false << -1 << -1 << 0 << 1 << display << QVariant("001");
    QTest::newRow("number 010") << false << -1 << -1 << 9 << 1 << display << QVariant("010");
    QTest::newRow("number 011") << false << -1 << -1 << 10 << 1 << display << QVariant("011");
    QTest::newRow("name") << false << -1 << -1 << 1 << 2 << display << QVariant("song2");
    // Seconds are padded to two digits, minutes are not: 65 s is 1:05 and 187 s is 3:07.
    QTest::newRow("1:05") << false << -1 << -1 << 1 << 3 << display << QVariant("1:05");
    QTest::newRow("10:00") << false << -1 << -1 << 2 << 3 << display << QVariant("10:00");
    QTest::newRow("0 s is empty") << false << -1 << -1 << 3 << 3 << display << QVariant();
    QTest::newRow("3:07") << false << -1 << -1 << 4 << 3 << display << QVariant("3:07");
    QTest::newRow("0:01") << false << -1 << -1 << 5 << 3 << display << QVariant("0:01");
    QTest::newRow("negative is empty") << false << -1 << -1 << 6 << 3 << display << QVariant();
    QTest::newRow("column 0 empty") << false << -1 << -1 << 1 << 0 << display << QVariant();
    // The role is cast because Qt Test refuses a streamed value whose type differs from that of
    // its column, here int.
    QTest::newRow("tooltip name") << false << -1 << -1 << 1 << 2 << int(Qt::ToolTipRole) << QVariant("song2");
    QTest::newRow("tooltip elsewhere") << false << -1 << -1 << 1 << 1 << int(Qt::ToolTipRole) << QVariant();
    QTest::newRow("decoration elsewhere") << false << -1 << -1 << 1 << 3 << int(Qt::DecorationRole) << QVariant();
    QTest::newRow("other role") << false << -1 << -1 << 1 << 2 << int(Qt::EditRole) << QVariant();
    // Role 256 answers for the whole row, whatever the column: with row 2 playing, columns 0 and 3
    // are both true and row 3 is false.
    QTest::newRow("256 playing row") << false << 2 << -1 << 2 << 0 << 256 << QVariant(true);
    QTest::newRow("256 playing row, other column") << false << 2 << -1 << 2 << 3 << 256 << QVariant(true);
    QTest::newRow("256 other row") << false << 2 << -1 << 3 << 0 << 256 << QVariant(false);
    QTest::newRow("256 none playing") << false << -1 << -1 << 0 << 1 << 256 << QVariant(false);
    // Role 257 tells which kind of list this is, as given to setInsert(), and does not depend on a
    // marker.
    QTest::newRow("257 period list") << false << -1 << -1 << 0 << 2 << 257 << QVariant(false);
    QTest::newRow("257 insert list") << true << -1 << -1 << 4 << 1 << 257 << QVariant(true);
    QTest::newRow("258 next row") << false << -1 << 5 << 5 << 2 << 258 << QVariant(true);
    QTest::newRow("258 other row") << false << -1 << 5 << 4 << 2 << 258 << QVariant(false);
    // Row 11 is one past the eleven songs, and the playing marker points at it too. A marker on a
    // row that does not exist must still yield no value rather than true.
    QTest::newRow("row beyond") << false << 11 << -1 << 11 << 1 << 256 << QVariant();
    QTest::newRow("column beyond") << false << -1 << -1 << 1 << 4 << display << QVariant();
}

void tst_PlayTaskModels::tableCells()
{
    QFETCH(bool, insert);
    QFETCH(int, playing);
    QFETCH(int, next);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, role);
    QFETCH(QVariant, expected);

    PlayTaskTableModel model;
    model.setInsert(insert);
    // The last four songs only lengthen the list, so that rows 9 and 10 exist for the number
    // cases.
    model.setResources(songs({ 10, 65, 600, 0, 187, 1, -3, 5, 5, 5, 5 }));
    model.setPlaying(playing);
    model.setNext(next);

    QCOMPARE(model.data(model.index(row, column), role), expected);
}

// A title depends on the section alone: section 2 gives the same text in both orientations. Column
// 0 has no title, and neither have sections outside 0 to 3.
void tst_PlayTaskModels::tableHeaders_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("section 0") << 0 << int(Qt::Horizontal) << QVariant();
    QTest::newRow("number") << 1 << int(Qt::Horizontal) << QVariant(QStringLiteral("序号"));
    QTest::newRow("name") << 2 << int(Qt::Horizontal) << QVariant(QStringLiteral("歌曲名称"));
    QTest::newRow("time") << 3 << int(Qt::Horizontal) << QVariant(QStringLiteral("时间"));
    QTest::newRow("vertical too") << 2 << int(Qt::Vertical) << QVariant(QStringLiteral("歌曲名称"));
    QTest::newRow("beyond") << 4 << int(Qt::Horizontal) << QVariant();
    QTest::newRow("negative") << -1 << int(Qt::Horizontal) << QVariant();
}

void tst_PlayTaskModels::tableHeaders()
{
    QFETCH(int, section);
    QFETCH(int, orientation);
    QFETCH(QVariant, expected);
    PlayTaskTableModel model;
    // The section cases count on this width: 4 is the first section beyond the last column.
    QCOMPARE(model.columnCount(), 4);
    QCOMPARE(model.headerData(section, Qt::Orientation(orientation), Qt::DisplayRole), expected);
}

// A marker that moves repaints the row it leaves and then the row it reaches, and no other. From 2
// to 5 that is rows 2 and 5, in this order; a position of -1 has no row to repaint.
void tst_PlayTaskModels::tableMarkerRepaint_data()
{
    QTest::addColumn<bool>("next"); // setNext instead of setPlaying
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QList<int>>("repainted");

    QTest::newRow("playing 2 -> 5") << false << 2 << 5 << QList<int> { 2, 5 };
    QTest::newRow("playing none -> 3") << false << -1 << 3 << QList<int> { 3 };
    QTest::newRow("playing 4 -> none") << false << 4 << -1 << QList<int> { 4 };
    // The list has six songs, so leaving row 9 repaints nothing and only row 1 is announced.
    QTest::newRow("playing row beyond the list") << false << 9 << 1 << QList<int> { 1 };
    QTest::newRow("next 0 -> 1") << true << 0 << 1 << QList<int> { 0, 1 };
    QTest::newRow("next none -> none") << true << -1 << -1 << QList<int>();
}

void tst_PlayTaskModels::tableMarkerRepaint()
{
    QFETCH(bool, next);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QList<int>, repainted);

    PlayTaskTableModel model;
    model.setResources(songs({ 1, 2, 3, 4, 5, 6 }));
    next ? model.setNext(from) : model.setPlaying(from);
    // The spy comes after the starting position is set, so the repaint for that first move is not
    // counted.
    QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
    next ? model.setNext(to) : model.setPlaying(to);

    QCOMPARE(spy.count(), repainted.size());
    for (int i = 0; i < repainted.size(); ++i) {
        const auto topLeft = spy.at(i).at(0).value<QModelIndex>();
        const auto bottomRight = spy.at(i).at(1).value<QModelIndex>();
        QCOMPARE(topLeft.row(), repainted.at(i));
        QCOMPARE(bottomRight.row(), repainted.at(i));
        // The range spans the full width, since the marker roles answer for every cell of the row.
        QCOMPARE(topLeft.column(), 0);
        QCOMPARE(bottomRight.column(), 3);
    }
    // The marker must have moved even where few or no rows were repainted: 4 to none ends at -1.
    QCOMPARE(next ? model.nextRow() : model.playingRow(), to);
}

void tst_PlayTaskModels::tableReset()
{
    PlayTaskTableModel model;
    const auto list = songs({ 1, 2, 3 });
    // The model is still empty here, so the marker is accepted before its row exists and has to
    // survive the resets that follow.
    model.setPlaying(1);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.setResources(list);
    model.setResources(list); // same list: still a reset
    QCOMPARE(reset.count(), 2);
    QCOMPARE(model.rowCount(), 3);
    // Markers are the controller's to move.
    QCOMPARE(model.playingRow(), 1);
    model.setResources({});
    QCOMPARE(model.rowCount(), 0);
}

// There are no comparisons here because the testers make them: they listen to each model's
// signals, check that indexes and row counts stay consistent, and report a breach as a test
// failure.
void tst_PlayTaskModels::tableModelContract()
{
    PlayTaskTableModel table;
    TaskComboBoxViewModel combo;
    // The testers are attached while both models are empty, so the first filling is watched as
    // well.
    QAbstractItemModelTester tableTester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester comboTester(&combo, QAbstractItemModelTester::FailureReportingMode::QtTest);
    table.setResources(songs({ 1, 2, 3 }));
    table.setPlaying(2);
    table.setNext(0);
    combo.setTasks({ task(1), task(2) });
    combo.setCurrentTask(task(2));
    combo.setCurrentTask({});
    // The table is emptied with rows 2 and 0 still marked, which leaves both markers pointing
    // beyond the list.
    table.setResources({});
    combo.setTasks({});
}

void tst_PlayTaskModels::comboRows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");

    // Three tasks, the second current; the third has no time slots.
    const int display = Qt::DisplayRole;
    // The place of the current marker stays empty for the other tasks, but the space before it
    // remains, so the expected text ends in a blank.
    QTest::newRow("first row") << 0 << display << QVariant("时段1 08:00 - 09:00 ");
    QTest::newRow("current row") << 1 << display << QVariant("时段2 10:30 - 23:59 (当前)");
    QTest::newRow("no time slot") << 2 << display << QVariant("时段3 --:-- - --:-- ");
    // The count adds up both song lists of the task: three and two make 5.
    QTest::newRow("count") << 1 << 256 << QVariant(5);
    QTest::newRow("count of an empty task") << 2 << 256 << QVariant(0);
    QTest::newRow("loop mode") << 0 << 257 << QVariant("循环");
    QTest::newRow("random mode") << 1 << 257 << QVariant("随机");
    QTest::newRow("current") << 1 << 258 << QVariant(true);
    QTest::newRow("not current") << 0 << 258 << QVariant(false);
    QTest::newRow("not current, last") << 2 << 258 << QVariant(false);
    QTest::newRow("other role") << 1 << int(Qt::ToolTipRole) << QVariant();
    QTest::newRow("row beyond") << 3 << display << QVariant();
}

void tst_PlayTaskModels::comboRows()
{
    QFETCH(int, row);
    QFETCH(int, role);
    QFETCH(QVariant, expected);

    auto first = task(1, { 1 });
    first->timeSlots.first()->start = QTime(8, 0);
    first->timeSlots.first()->end = QTime(9, 0);
    auto second = task(2, { 1, 2, 3 }, { 4, 5 });
    second->isRandom = true;
    second->timeSlots.first()->start = QTime(10, 30);
    // Whatever parseEnd() makes of this end time, the label has to read 23:59 again.
    second->timeSlots.first()->end = TaskTimeSlot::parseEnd(QStringLiteral("23:59"));
    auto third = task(3);
    third->timeSlots.clear();

    TaskComboBoxViewModel model;
    model.setTasks({ first, second, third });
    // The scheduler hands over its own record of the same task.
    model.setCurrentTask(task(2));

    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.columnCount(), 1);
    QCOMPARE(model.data(model.index(row, 0), role), expected);
}

// The tasks 1, 2 and 3 sit in rows 0, 1 and 2, so setting id 3 announces 2. A task that is not
// listed and no task at all are both announced as -1.
void tst_PlayTaskModels::comboCurrentTask_data()
{
    QTest::addColumn<QList<int>>("sequence"); // task ids set in turn; 0 null, negative: same object as before
    QTest::addColumn<QList<int>>("expectedSignals");
    QTest::addColumn<int>("repaints");

    QTest::newRow("in the list") << QList<int> { 2 } << QList<int> { 1 } << 1;
    // Announced although the row was -1 before as well: the signal follows the change of task, not
    // a change of row.
    QTest::newRow("not in the list") << QList<int> { 9 } << QList<int> { -1 } << 1;
    QTest::newRow("same object twice") << QList<int> { 2, -1 } << QList<int> { 1 } << 1;
    // The object decides, not the id: a second object with id 2 announces row 1 and repaints once
    // more.
    QTest::newRow("another object, same id") << QList<int> { 2, 2 } << QList<int> { 1, 1 } << 2;
    QTest::newRow("then none") << QList<int> { 3, 0 } << QList<int> { 2, -1 } << 2;
    QTest::newRow("none while none") << QList<int> { 0 } << QList<int>() << 0;
    // Id 1 announces row 0 and the first null -1; the second null changes nothing and stays
    // silent.
    QTest::newRow("none twice") << QList<int> { 1, 0, 0 } << QList<int> { 0, -1 } << 2;
}

void tst_PlayTaskModels::comboCurrentTask()
{
    QFETCH(QList<int>, sequence);
    QFETCH(QList<int>, expectedSignals);
    QFETCH(int, repaints);

    TaskComboBoxViewModel model;
    model.setTasks({ task(1), task(2), task(3) });
    // The spies start after setTasks(), so they count only what setCurrentTask() emits.
    QSignalSpy indexSpy(&model, &TaskComboBoxViewModel::currentIndexChanged);
    QSignalSpy repaintSpy(&model, &QAbstractItemModel::dataChanged);

    QSharedPointer<stru_Task> previous;
    for (int id : sequence) {
        if (id < 0) {
            model.setCurrentTask(previous);
        } else {
            // The object is kept so that a following negative entry can hand over the very same
            // one.
            previous = id == 0 ? QSharedPointer<stru_Task>() : task(id);
            model.setCurrentTask(previous);
        }
    }
    QList<int> emitted;
    for (const auto &args : indexSpy)
        emitted.append(args.at(0).toInt());
    QCOMPARE(emitted, expectedSignals);
    QCOMPARE(repaintSpy.count(), repaints);
    // Each repaint covers all three rows but names role 258 alone, so a view need not fetch the
    // other roles again.
    for (const auto &args : repaintSpy) {
        QCOMPARE(args.at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(args.at(1).value<QModelIndex>().row(), 2);
        QCOMPARE(args.at(2).value<QVector<int>>(), QVector<int> { 258 });
    }
    // Without a signal the row is still the initial -1; otherwise it equals the last one
    // announced.
    QCOMPARE(model.currentRow(), expectedSignals.isEmpty() ? -1 : expectedSignals.last());
}

// The current row is worked out when a task is set, not when the list changes. Here id 2 moves
// from row 1 to row 0, yet currentRow() stays 1 until another object with that id is set.
void tst_PlayTaskModels::comboSetTasksKeepsCurrentRow()
{
    TaskComboBoxViewModel model;
    auto current = task(2);
    model.setTasks({ task(1), current });
    model.setCurrentTask(current);
    QCOMPARE(model.currentRow(), 1);

    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy indexSpy(&model, &TaskComboBoxViewModel::currentIndexChanged);
    model.setTasks({ task(2), task(3), task(4) });
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.currentRow(), 1);
    // The shift is silent: whoever replaces the list gets a model reset but no index signal.
    QCOMPARE(indexSpy.count(), 0);
    // The marker follows the id, so the first row now reads as current.
    QCOMPARE(model.data(model.index(0, 0), 258), QVariant(true));

    model.setCurrentTask(current); // same object: no recount
    QCOMPARE(model.currentRow(), 1);
    // A different object with the same id is looked up afresh, so the row goes from 1 to 0.
    model.setCurrentTask(task(2));
    QCOMPARE(model.currentRow(), 0);
}

void tst_PlayTaskModels::comboEnglish()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
    // A translator applies to the whole application, not to one model. It is taken out again at
    // the end because other cases compare with the Chinese texts.
    QCoreApplication::installTranslator(&translator);

    TaskComboBoxViewModel model;
    auto current = task(1);
    current->timeSlots.first()->start = QTime(8, 0);
    current->timeSlots.first()->end = QTime(9, 0);
    current->isRandom = true;
    model.setTasks({ current, task(2) });
    model.setCurrentTask(current);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("Time slot1 08:00 - 09:00 (current)"));
    QCOMPARE(model.data(model.index(0, 0), 257).toString(), QStringLiteral("Random"));
    QCOMPARE(model.data(model.index(1, 0), 257).toString(), QStringLiteral("Loop"));
    PlayTaskTableModel table;
    QCOMPARE(table.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Song name"));

    QCoreApplication::removeTranslator(&translator);
}

void tst_PlayTaskModels::messageAcrossThreads_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("succeed") << int(ToolTipStatus::Succeed);
    QTest::newRow("notice") << int(ToolTipStatus::Notice);
    QTest::newRow("fail") << int(ToolTipStatus::Fail);
}

// The worker emits and the main thread receives. A queued connection copies the arguments into an
// event, which works only if Qt's meta-type system knows their types, the status enum included.
void tst_PlayTaskModels::messageAcrossThreads()
{
    QFETCH(int, status);
    MessageSingalSender hub;
    MessageSingalSender *sender = &hub;

    QString received;
    int receivedStatus = -1;
    float receivedProgress = -1;
    // Gives the lambdas a thread to run in: queued calls are delivered in the thread this object
    // lives in. Declared after the variables they write to, it is destroyed before them.
    QObject receiver;
    connect(
        sender, &MessageSingalSender::message, &receiver,
        [&](const QString &text, ToolTipStatus::Status s) {
            // On a mismatch this returns from the lambda only; the text then stays empty and the
            // comparison after the wait fails too.
            QCOMPARE(QThread::currentThread(), qApp->thread());
            received = text;
            receivedStatus = s;
        },
        Qt::QueuedConnection);
    connect(
        sender, &MessageSingalSender::progress, &receiver, [&](float p) { receivedProgress = p; },
        Qt::QueuedConnection);

    QThread *worker = QThread::create([sender, status] {
        emit sender->message(QStringLiteral("声卡异常"), ToolTipStatus::Status(status));
        emit sender->progress(0.5f);
    });
    worker->start();
    // Waiting blocks the main thread without running its event loop, so both calls are still
    // queued here. The QTRY comparisons below process events and so let them arrive.
    QVERIFY(worker->wait(5000));
    delete worker;
    QTRY_COMPARE(received, QStringLiteral("声卡异常"));
    QCOMPARE(receivedStatus, status);
    QTRY_COMPARE(receivedProgress, 0.5f);
}

// What the play controller's view signals do to the models they drive.
void tst_PlayTaskModels::viewModelsShowWhatTheyAreTold()
{
    PlayViewModels view(nullptr);
    QCOMPARE(view.insertModel()->isInsert(), true);
    QCOMPARE(view.playModel()->isInsert(), false);
    // Each table has its own selection model bound to its own list, so selecting in one cannot
    // touch the other.
    QCOMPARE(view.playSelectionModel()->model(), view.playModel());
    QCOMPARE(view.insertSelectionModel()->model(), view.insertModel());

    const auto first = fixtures::task(1, { 1, 2, 3 }, { 4, 5 });
    QSignalSpy shown(&view, &PlayViewModels::taskShown);
    view.showTask(first);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(view.shownTask(), first);
    QCOMPARE(view.playModel()->rowCount(), 3);
    QCOMPARE(view.insertModel()->rowCount(), 2);

    // A period song plays: its row is current, selected and marked.
    view.showPlaying(1, -1);
    // Both calls take the period row first and the insert row second, with -1 for the list that is
    // not concerned.
    view.showNext(-1, 0);
    const QModelIndex current = view.playSelectionModel()->currentIndex();
    QCOMPARE(current.row(), 1);
    QCOMPARE(current.column(), 0);
    QVERIFY(view.playSelectionModel()->isSelected(current));
    // The list that is not playing must have no current row.
    QVERIFY(!view.insertSelectionModel()->currentIndex().isValid());
    QCOMPARE(view.playModel()->playingRow(), 1);
    QCOMPARE(view.insertModel()->playingRow(), -1);
    QCOMPARE(view.playModel()->nextRow(), -1);
    QCOMPARE(view.insertModel()->nextRow(), 0);

    // It ends: no longer selected, the mark stays until the next song.
    view.showStopped();
    QVERIFY(view.playSelectionModel()->selectedIndexes().isEmpty());
    QCOMPARE(view.playModel()->playingRow(), 1);

    // An interlude plays.
    view.showPlaying(-1, 1);
    QCOMPARE(view.insertSelectionModel()->currentIndex().row(), 1);
    // Starting an insert song also takes the current row and the playing mark away from the period
    // list, so just one list shows a playing song.
    QVERIFY(!view.playSelectionModel()->currentIndex().isValid());
    QCOMPARE(view.insertModel()->playingRow(), 1);
    QCOMPARE(view.playModel()->playingRow(), -1);

    // Another task: its lists from the top, no selection.
    view.showTask(fixtures::task(2, { 7 }));
    QCOMPARE(shown.count(), 2);
    QCOMPARE(view.playModel()->rowCount(), 1);
    QCOMPARE(view.insertModel()->rowCount(), 0);
    QVERIFY(view.playSelectionModel()->selectedIndexes().isEmpty());
    // A null task is valid input: it empties the lists and leaves no shown task.
    view.showTask(QSharedPointer<stru_Task>());
    QCOMPARE(view.playModel()->rowCount(), 0);
    QVERIFY(!view.shownTask());

    // The drop-down: the scheduled tasks, and the one chosen.
    view.showScheduledTasks({ first, fixtures::task(2) });
    view.showChosenTask(first);
    QCOMPARE(view.taskComboModel()->tasks().size(), 2);
    // The chosen task is looked up among the scheduled ones: the first is row 0, and null below
    // gives -1.
    QCOMPARE(view.taskComboModel()->currentRow(), 0);
    view.showChosenTask(QSharedPointer<stru_Task>());
    QCOMPARE(view.taskComboModel()->currentRow(), -1);
}

// Creates the application object that the translators, qApp and the queued delivery depend on.
QTEST_MAIN(tst_PlayTaskModels)
#include "tst_playtaskmodels.moc"
