#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "Settings/settings.h"
#include "UI/playPage/playtasktablemodel.h"
#include "UI/playPage/playviewmodels.h"
#include "Util/postto.h"
#include "playtick.h"
#include "taskfixtures.h"

#include <QListView>
#include <QLoggingCategory>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace fixtures;

namespace {

// A song that opens from any path and ends as it starts: every tick starts
// and finishes one, so markers and selections move at every step.
class InstantPlayer final : public Player
{
public:
    bool open(const QString &, QString &) override { return true; }
    bool play() override
    {
        tell(PlayerEvent::Ended);
        return true;
    }
    bool stop() override { return true; }
    bool isPlaying() override { return false; }
    QStringList playbackDevices() override { return { QStringLiteral("Fake output") }; }
};

} // namespace

// The play thread switches tasks and plays songs (moving selections and
// markers) as fast as it can while the GUI thread paints views of the models, reads every cell and
// the getters, and updates and removes tasks; a third thread queues insert
// tasks like the download controller does. Run under ThreadSanitizer too.
class tst_PlayContorllerStress : public QObject
{
    Q_OBJECT

private slots:
    // Thousands of task switches would flood the log.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false")); }
    void switchTasksWhileGuiReads_data();
    void switchTasksWhileGuiReads();
};

void tst_PlayContorllerStress::switchTasksWhileGuiReads_data()
{
    QTest::addColumn<int>("guiLoops"); // GUI passes over models and getters
    QTest::addColumn<int>("minSteps"); // play-thread task switches at least
    QTest::addColumn<bool>("inserts");

    QTest::newRow("schedule only") << 1500 << 1500 << false;
    QTest::newRow("with insert tasks from another thread") << 1500 << 1500 << true;
}

void tst_PlayContorllerStress::switchTasksWhileGuiReads()
{
    QFETCH(int, guiLoops);
    QFETCH(int, minSteps);
    QFETCH(bool, inserts);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Settings settings(dir.filePath("system.ini"),
        QSharedPointer<QSettings>::create(dir.filePath("device.ini"), QSettings::IniFormat));
    MessageSingalSender messages;
    PlayContorller controller(settings, messages);
    controller.setPlayerFactory([] { return QSharedPointer<Player>(new InstantPlayer); });
    controller.setFileCompleteCheck([](int, const QString &) { return true; });
    PlayViewModels view(&controller);

    QTableView playView;
    playView.setModel(view.playModel());
    playView.setSelectionModel(view.playSelectionModel());
    QTableView insertView;
    insertView.setModel(view.insertModel());
    insertView.setSelectionModel(view.insertSelectionModel());
    QListView comboView;
    comboView.setModel(view.taskComboModel());
    playView.show();
    insertView.show();
    comboView.show();

    const auto first = task(1, { 11, 12, 13, 14, 15, 16 }, { 17, 18 });
    first->isLoop = true;
    first->loopCycle = 2;
    const auto second = task(2, { 21, 22, 23 });
    const QList<QSharedPointer<stru_Task>> fixed { first, second, defaultTask(3, false, { 31, 32 }) };
    controller.updateTask(fixed);

    std::atomic<int> done { 0 };
    std::atomic<bool> stop { false };
    // Failures are collected, not returned on: the other threads still use
    // this frame until they have finished.
    QString failure;
    auto check = [&failure](bool ok, const char *what) {
        if (!ok && failure.isEmpty())
            failure = QString::fromLatin1(what);
    };
    std::atomic<int> stepCount { 0 };
    std::function<void()> step = [&]() {
        const int i = stepCount.fetch_add(1);
        // The schedule chooses the first task of the list (all of them play
        // all day): each step another one, or none but the default task.
        switch (i % 5) {
        case 0:
            controller.updateTask({ first, second });
            break;
        case 1:
            controller.updateTask({ second, first });
            break;
        case 2:
            controller.updateTask({});
            break;
        default:
            break;
        }
        controller.timeOut();
        if (stop.load()) {
            done.store(1);
            return;
        }
        // Leave the GUI thread time to drain what was handed over; without
        // it one processEvents() call would take all the switches at once.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        postTo(&controller, step);
    };

    std::thread downloads;
    if (inserts) {
        downloads = std::thread([&] {
            for (int k = 0; !done.load(); ++k) {
                controller.addInsertTask(task(-9004 - k, { 900 + k % 3 }));
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }

    postTo(&controller, step);

    QElapsedTimer elapsed;
    elapsed.start();
    int loops = 0;
    qint64 cellsRead = 0;
    while (!done.load()) {
        QCoreApplication::processEvents();
        ++loops;
        if (loops >= guiLoops && stepCount.load() >= minSteps)
            stop.store(true);

        // Each getter takes its own snapshot; the task may change in between.
        const QSharedPointer<stru_Task> current = controller.currentTask();
        const int id = current ? current->id : -1;
        check(id == -1 || id == 1 || id == 2 || id == 3 || id <= -9004, "current task is one that was set");
        check(!current || !current->name.isEmpty(), "current task has its name");
        controller.currentTaskId();
        controller.currentTaskName();
        controller.currentTaskTypeId();
        controller.currentTaskTypeName();
        controller.currentTaskIsNew();
        controller.currentMusicName();
        check(controller.hasResourceNames(), "controller.hasResourceNames()");
        check(controller.resourceNames().size() >= 11, "controller.resourceNames().size() >= 11");
        if (current)
            check(current->resources.size() <= 6, "current->resources.size() <= 6");

        for (PlayTaskTableModel *model : { view.playModel(), view.insertModel() }) {
            for (int r = 0; r < model->rowCount(); ++r) {
                for (int col = 0; col < model->columnCount(); ++col) {
                    for (int role : { int(Qt::DisplayRole), int(Qt::ToolTipRole), 256, 257, 258 }) {
                        model->data(model->index(r, col), role);
                        ++cellsRead;
                    }
                }
                check(!model->data(model->index(r, 2)).toString().isEmpty(),
                    "!model->data(model->index(r, 2)).toString().isEmpty()");
            }
        }
        TaskComboBoxViewModel *combo = view.taskComboModel();
        for (int r = 0; r < combo->rowCount(); ++r)
            for (int role : { int(Qt::DisplayRole), 256, 257, 258 })
                combo->data(combo->index(r, 0), role);

        if (loops % 50 == 0) {
            // The current task comes again with a reordered playlist.
            auto refreshed = task(1, { 16, 15, 14, 13, 12, 11 }, { 17 });
            controller.updateTask({ refreshed, second, defaultTask(3, false, { 31, 32 }) });
        }
        if (loops % 170 == 0)
            controller.removeTask(2);
        if (loops % 171 == 0)
            controller.updateTask(fixed);
        if (elapsed.elapsed() > 120000) {
            check(false, "the play thread stalled");
            stop.store(true);
            break;
        }
    }
    done.store(1);
    if (downloads.joinable())
        downloads.join();
    // Let a step still queued on the play thread run before this frame goes.
    tickOnPlayThread(controller);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // Settle: the last hand-overs reach the models, in order.
    const auto last = task(1, { 1, 2, 3, 4 }, { 5 });
    controller.updateTask({ last });
    // Insert tasks still queued play through first, one song a tick.
    for (int i = 0; i < 100000 && controller.currentTask() != last; ++i)
        tickOnPlayThread(controller);
    QCOMPARE(controller.currentTask(), last);
    QTRY_COMPARE(view.playModel()->rowCount(), 4);
    QCOMPARE(view.insertModel()->rowCount(), 1);
    QCOMPARE(view.shownTask(), last);
    QCOMPARE(ids(view.taskComboModel()->tasks()), QList<int> { 1 });
    QVERIFY(loops > 0);
    std::printf(
        "steps %d, GUI loops %d, cells read %lld\n", stepCount.load(), loops, static_cast<long long>(cellsRead));
}

QTEST_MAIN(tst_PlayContorllerStress)
#include "tst_playcontorller_stress.moc"
