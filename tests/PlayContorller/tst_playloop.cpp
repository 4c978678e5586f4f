// The play loop with a stand-in player: song order, random passes, the
// insert-play rule, task switches, failures, insert tasks and their reports.
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/playlog.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "playtick.h"
#include "warningrecorder.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <thread>

namespace {

class StandInPlayer;

// What the stand-in players see and do; shared by all players of a test.
struct World
{
    std::mutex mutex;
    QStringList devices { QStringLiteral("Fake output") };
    int pollsPerSong = 0; // a song plays on for this many ticks after the one it started in
    float endRatio = 1.0f; // position / duration when a song ends
    bool endNow = false; // the playing song ends at the next tick
    bool failPlay = false;
    QString lastDevice;
    float lastVolume = -1;
    Player::ProgressCallback callback;
    // The players whose song sounds.
    QList<StandInPlayer *> playing;

    // Before each tick: the songs whose time has come end, as an output
    // would tell it.
    void advance();
};

class StandInPlayer final : public Player
{
public:
    explicit StandInPlayer(World *world)
        : _world(world)
    {
    }
    ~StandInPlayer() override
    {
        std::lock_guard<std::mutex> lock(_world->mutex);
        _world->playing.removeAll(this);
    }

    bool open(const QString &path, QString &error) override
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error = Player::resultMessage(PlayerResult::DoesNotExist);
            return false;
        }
        if (file.readAll() == "corrupt") {
            error = Player::resultMessage(PlayerResult::InvalidFile);
            return false;
        }
        _duration = 10.0f;
        _opened = true;
        return true;
    }
    bool play() override
    {
        {
            std::lock_guard<std::mutex> lock(_world->mutex);
            _started = _opened && !_world->failPlay;
            _world->callback = _progressCallback;
            if (!_started)
                return false;
            _world->playing << this;
            // The tick that starts a song counts as its first one.
            _endsAtNextTick = _polls++ >= _world->pollsPerSong;
        }
        tell(PlayerEvent::Started);
        return true;
    }
    bool stop() override { return true; }
    bool isPlaying() override
    {
        std::lock_guard<std::mutex> lock(_world->mutex);
        return _started;
    }
    void setVolume(float volume) override
    {
        Player::setVolume(volume);
        std::lock_guard<std::mutex> lock(_world->mutex);
        _world->lastVolume = volume;
    }
    void setDevice(const QString &name) override
    {
        Player::setDevice(name);
        std::lock_guard<std::mutex> lock(_world->mutex);
        _world->lastDevice = name;
    }
    QStringList playbackDevices() override
    {
        std::lock_guard<std::mutex> lock(_world->mutex);
        return _world->devices;
    }

    // World's mutex held: whether the song ends at this tick.
    bool endsNow()
    {
        if (!_started)
            return false;
        if (!_world->endNow && !_endsAtNextTick && _polls++ < _world->pollsPerSong)
            return false;
        _world->endNow = false;
        _position = _duration * _world->endRatio;
        _started = false;
        return true;
    }
    void tellEnded() { tell(PlayerEvent::Ended); }

private:
    World *_world;
    bool _opened = false;
    bool _started = false;
    bool _endsAtNextTick = false;
    int _polls = 0;
};

void World::advance()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (StandInPlayer *player : QList<StandInPlayer *>(playing)) {
        if (player->endsNow()) {
            playing.removeAll(player);
            // Queued to the play thread, ahead of the tick that follows.
            player->tellEnded();
        }
    }
}

// The play report stand-in writes what happens to it into a log.
class ReportLog
{
public:
    void add(const QString &entry)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries << entry;
    }
    QStringList entries()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries;
    }

private:
    std::mutex _mutex;
    QStringList _entries;
};

class StandInReport final : public PlayReport
{
public:
    explicit StandInReport(ReportLog *log)
        : _log(log)
    {
        _log->add("create");
    }
    ~StandInReport() override
    {
        if (!_posted)
            _log->add("dropped");
    }
    void setErrorResult(const QString &error) override { _error = error; }
    void post() override
    {
        _posted = true;
        _log->add("post:" + _error);
        delete this;
    }

private:
    ReportLog *_log;
    QString _error;
    bool _posted = false;
};

// The files a download is still writing, as the download controller would
// tell them; the loop asks on its thread.
struct PartialFiles
{
    std::mutex mutex;
    QSet<int> ids;
    QString folder;
    bool wrongPath = false; // asked with a path that is not the resource's file

    bool complete(int id, const QString &path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (path != QStringLiteral("%1/%2").arg(folder).arg(id))
            wrongPath = true;
        return !ids.contains(id);
    }
    void set(const QSet<int> &partial)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids = partial;
    }
};

// Every log line of a test, of any level.
using LogRecorder = WarningRecorder;

QSharedPointer<stru_Resources> song(int id, const QString &name)
{
    auto r = QSharedPointer<stru_Resources>::create();
    r->id = id;
    r->name = name;
    return r;
}

// Task id with n playlist songs named <prefix>0.. (ids id*100 + i) and m
// insert-play songs L0.. (ids id*100 + 50 + j).
QSharedPointer<stru_Task> makeTask(int id, int n, int m = 0, const QString &prefix = "P")
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->name = QStringLiteral("task%1").arg(id);
    t->weekdays = QVector<bool>(7, true);
    t->startDate = QDate(2000, 1, 1);
    t->endDate = QDate(2100, 1, 1);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = QTime(0, 0);
    slot->end = QTime(23, 59, 59);
    t->timeSlots << slot;
    for (int i = 0; i < n; ++i)
        t->resources << song(id * 100 + i, prefix + QString::number(i));
    for (int j = 0; j < m; ++j)
        t->loopResources << song(id * 100 + 50 + j, "L" + QString::number(j));
    return t;
}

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

} // namespace

class TestPlayLoop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sequences_data();
    void sequences();
    void randomPasses();
    void taskSwitch_data();
    void taskSwitch();
    void missingAndCorruptFiles();
    void noSoundCard();
    void insertTaskResumesSchedule();
    void insertReports_data();
    void insertReports();
    void queuedInsertTaskStartsAtItsFirstSong();
    void volumeDeviceAndStatus();
    void progressFromTheAudioThread();
    void progressIsPerController();
    void destroyedWhileASongPlays();
    void reapplyDuringASong_data();
    void reapplyDuringASong();
    void insertionsSurviveReapply_data();
    void insertionsSurviveReapply();
    void savedPositionSurvivesReapply_data();
    void savedPositionSurvivesReapply();
    void changedTaskFollowsTheRules_data();
    void changedTaskFollowsTheRules();
    void defaultTaskRule_data();
    void defaultTaskRule();
    void partialSongsArePassedOver_data();
    void partialSongsArePassedOver();
    void firstSongWhileTheOthersDownload_data();
    void firstSongWhileTheOthersDownload();
    void waitsUntilASongIsComplete_data();
    void waitsUntilASongIsComplete();
    void passedOverSongsAreLoggedHourly();
    void gapInTheScheduleIsLoggedAtItsEnds();
    void defaultCompletenessCheck();

private:
    void writeFiles(const QSharedPointer<stru_Task> &task);
    // Runs ticks until count songs have started (or a limit), processing the
    // GUI thread's share after each; returns the names started.
    QStringList run(int count, int maxTicks = 200);
    void tick();
    QStringList started();
    // The loop asks _partial which files are whole.
    void useCompletenessCheck();
    // Ids of the songs named (P1, L0, I2 ...) in task.
    static QSet<int> idsOf(const QSharedPointer<stru_Task> &task, const QStringList &names);
    int nextMarker(QString *name);
    // The rows the loop last marked as next, and as playing: (period,
    // interlude).
    QPair<int, int> nextRows();
    QPair<int, int> playingRows();
    // Ends the song playing at the next tick, runs that tick and the one that
    // starts the following song.
    void nextSong();

    QTemporaryDir _dir;
    QScopedPointer<Settings> _settings;
    MessageSingalSender _hub;
    QScopedPointer<PlayContorller> _c;
    World *_world = nullptr;
    std::shared_ptr<PartialFiles> _partial;
    ReportLog *_reports = nullptr;
    std::mutex _mutex;
    QStringList _started;
    QList<QPair<QString, int>> _messages;
    QList<QStringList> _taskInfos;
    QPair<int, int> _nextRows { -1, -1 };
    QPair<int, int> _playingRows { -1, -1 };
    QSharedPointer<stru_Task> _shownTask;
};

void TestPlayLoop::initTestCase()
{
    QVERIFY(_dir.isValid());
    Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); });
    QDir(_dir.path()).mkpath("music");
    auto store = QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat);
    _settings.reset(new Settings(_dir.filePath("system.ini"), store));
    _settings->setDownloadFilePath(_dir.filePath("music"));
    _settings->setOutputDevice("default");
    connect(
        &_hub, &MessageSingalSender::message, this,
        [this](const QString &text, ToolTipStatus::Status status) {
            std::lock_guard<std::mutex> lock(_mutex);
            _messages << qMakePair(text, static_cast<int>(status));
        },
        Qt::DirectConnection);
}

void TestPlayLoop::init()
{
    _world = new World;
    _partial = std::make_shared<PartialFiles>();
    _partial->folder = _dir.filePath("music");
    _reports = new ReportLog;
    _started.clear();
    _messages.clear();
    _taskInfos.clear();
    _c.reset(new PlayContorller(*_settings, _hub));
    _nextRows = { -1, -1 };
    _playingRows = { -1, -1 };
    _shownTask.reset();
    World *world = _world;
    _c->setPlayerFactory([world] { return QSharedPointer<Player>(new StandInPlayer(world)); });
    ReportLog *reports = _reports;
    _c->setPlayReportFactory([reports] { return std::unique_ptr<PlayReport>(new StandInReport(reports)); });
    connect(
        _c.data(), &PlayContorller::playMusicChange, this,
        [this](const QString &name) {
            std::lock_guard<std::mutex> lock(_mutex);
            _started << name;
        },
        Qt::DirectConnection);
    connect(
        _c.data(), &PlayContorller::sendTaskInfo, this,
        [this](QString task, QString playing, bool isNew, int typeId, QString typeName) {
            std::lock_guard<std::mutex> lock(_mutex);
            _taskInfos << QStringList { task, playing, isNew ? "new" : "old", QString::number(typeId), typeName };
        },
        Qt::DirectConnection);
    connect(
        _c.data(), &PlayContorller::nextRowsChanged, this,
        [this](int period, int interlude) {
            std::lock_guard<std::mutex> lock(_mutex);
            _nextRows = { period, interlude };
        },
        Qt::DirectConnection);
    connect(
        _c.data(), &PlayContorller::playingRowsChanged, this,
        [this](int period, int interlude) {
            std::lock_guard<std::mutex> lock(_mutex);
            _playingRows = { period, interlude };
        },
        Qt::DirectConnection);
    connect(
        _c.data(), &PlayContorller::taskShown, this,
        [this](QSharedPointer<stru_Task> task) {
            std::lock_guard<std::mutex> lock(_mutex);
            _shownTask = task;
        },
        Qt::DirectConnection);
}

void TestPlayLoop::cleanup()
{
    _c.reset();
    delete _world;
    delete _reports;
    QDir music(_dir.filePath("music"));
    for (const QString &f : music.entryList(QDir::Files))
        music.remove(f);
}

void TestPlayLoop::writeFiles(const QSharedPointer<stru_Task> &task)
{
    for (const auto &list : { task->resources, task->loopResources }) {
        for (const auto &r : list) {
            QFile f(_dir.filePath(QString("music/%1").arg(r->id)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("song");
        }
    }
}

void TestPlayLoop::useCompletenessCheck()
{
    const std::shared_ptr<PartialFiles> partial = _partial;
    _c->setFileCompleteCheck([partial](int id, const QString &path) { return partial->complete(id, path); });
}

QSet<int> TestPlayLoop::idsOf(const QSharedPointer<stru_Task> &task, const QStringList &names)
{
    QSet<int> ids;
    for (const auto &list : { task->resources, task->loopResources })
        for (const auto &r : list)
            if (names.contains(r->name))
                ids << r->id;
    return ids;
}

void TestPlayLoop::tick()
{
    _world->advance();
    tickOnPlayThread(*_c);
    QCoreApplication::processEvents(); // the GUI thread's share of the tick
}

QStringList TestPlayLoop::started()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _started;
}

QStringList TestPlayLoop::run(int count, int maxTicks)
{
    for (int i = 0; i < maxTicks && started().size() < count; ++i)
        tick();
    return started();
}

void TestPlayLoop::nextSong()
{
    _world->endNow = true;
    tick();
    tick();
}

// The row marked "next" in either list, as its song name.
int TestPlayLoop::nextMarker(QString *name)
{
    const QPair<int, int> next = nextRows();
    const QSharedPointer<stru_Task> task = _c->currentTask();
    if (next.first >= 0 && next.second < 0) {
        *name = task->resources.value(next.first)->name;
        return 0;
    }
    if (next.second >= 0 && next.first < 0) {
        *name = task->loopResources.value(next.second)->name;
        return 1;
    }
    return -1;
}

QPair<int, int> TestPlayLoop::nextRows()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _nextRows;
}

QPair<int, int> TestPlayLoop::playingRows()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _playingRows;
}

void TestPlayLoop::sequences_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("isLoop");
    QTest::addColumn<int>("cycle");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("m");
    QTest::addColumn<int>("way");
    QTest::addColumn<int>("initialCount");
    QTest::addColumn<QString>("expected");

    QTest::newRow("single insert, M=1") << 5 << true << 2 << 1 << 2 << 1 << 0 << "P0 P1 L0 P2 P3 L1 P4 P0 L0";
    QTest::newRow("single insert, M=2") << 5 << true << 2 << 2 << 2 << 1 << 0 << "P0 P1 L0 L0 P2 P3 L1 L1";
    QTest::newRow("list insert, fresh controller")
        << 3 << true << 1 << 1 << 3 << 2 << 0 << "P0 L0 L1 L2 P1 L1 L2 P2 L1 L2";
    QTest::newRow("list insert, M=2") << 3 << true << 2 << 2 << 2 << 2 << 0 << "P0 P1 L0 L1 L0 L1 P2 P0 L1 L0 L1";
    QTest::newRow("insert-play off") << 3 << false << 1 << 1 << 2 << 1 << 0 << "P0 P1 P2 P0";
    QTest::newRow("cycle 0") << 3 << true << 0 << 1 << 2 << 1 << 0 << "P0 P1 P2 P0";
    QTest::newRow("cycle below 0 acts as 0") << 3 << true << -1 << 1 << 2 << 1 << 0 << "P0 P1 P2 P0 P1";
    QTest::newRow("cycle -2") << 3 << true << -2 << 1 << 2 << 1 << 0 << "P0 P1 P2 P0 P1";
    QTest::newRow("no insert songs") << 3 << true << 1 << 1 << 0 << 1 << 0 << "P0 P1 P2 P0";
    QTest::newRow("single insert, M=0 ends after one song")
        << 3 << true << 1 << 0 << 2 << 1 << 0 << "P0 L0 P1 L1 P2 L0";
    QTest::newRow("single insert, M=-3") << 3 << true << 1 << -3 << 2 << 1 << 0 << "P0 L0 P1 L1 P2 L0";
    QTest::newRow("list insert, M=0") << 3 << true << 1 << 0 << 2 << 2 << 0 << "P0 L0 P1 L1 P2 L1";
    // A list insert of an earlier task leaves the counter at 1; a single
    // insert with M=1 must still end its insertion.
    QTest::newRow("counter carried over past M") << 3 << true << 1 << 1 << 2 << 1 << 1 << "P0 L0 P1 L1 P2 L0";
    QTest::newRow("counter carried over past M x m") << 3 << true << 1 << 1 << 2 << 2 << 5 << "P0 L1 P1 L1 P2 L1";
}

void TestPlayLoop::sequences()
{
    QFETCH(int, n);
    QFETCH(bool, isLoop);
    QFETCH(int, cycle);
    QFETCH(int, times);
    QFETCH(int, m);
    QFETCH(int, way);
    QFETCH(int, initialCount);
    QFETCH(QString, expected);

    auto task = makeTask(1, n, m);
    task->isLoop = isLoop;
    task->loopCycle = cycle;
    task->loopPlayNumber = times;
    task->loopPlayWay = way;
    writeFiles(task);
    if (initialCount > 0) {
        // The interlude counter carries over from the task before: one with a
        // whole-list interlude left in its middle, initialCount songs in.
        auto before = makeTask(2, 1, initialCount + 1, "B");
        before->isLoop = true;
        before->loopCycle = 1;
        before->loopPlayNumber = 1;
        before->loopPlayWay = 2;
        writeFiles(before);
        _c->updateTask({ before });
        run(1 + initialCount);
        std::lock_guard<std::mutex> lock(_mutex);
        _started.clear();
    }
    _c->updateTask({ task });

    const QStringList want = expected.split(' ');
    QStringList got;
    for (int i = 0; i < want.size(); ++i) {
        tick(); // one song per tick: it starts and ends
        got = started();
        QCOMPARE(got.size(), i + 1);
        if (i + 1 < want.size()) {
            // The song marked next is the one the next tick starts.
            QString next;
            QVERIFY(nextMarker(&next) >= 0);
            QCOMPARE(next, want.at(i + 1));
        }
    }
    QCOMPARE(got, want);
    QCOMPARE(task->loopPlayWay, way == 1 ? 1 : 2);
    QVERIFY(_messages.isEmpty());
}

void TestPlayLoop::randomPasses()
{
    auto task = makeTask(1, 4);
    task->isRandom = true;
    writeFiles(task);
    _c->updateTask({ task });

    const int passes = 6;
    QStringList marked;
    for (int i = 0; i < passes * 4; ++i) {
        tick();
        QString next;
        QCOMPARE(nextMarker(&next), 0);
        marked << next;
    }
    const QStringList songs = started();
    QCOMPARE(songs.size(), passes * 4);
    QSet<QString> orders;
    for (int pass = 0; pass < passes; ++pass) {
        QStringList one = songs.mid(pass * 4, 4);
        orders << one.join(' ');
        one.sort();
        QCOMPARE(one, QStringList({ "P0", "P1", "P2", "P3" })); // each song once per pass
    }
    // The song marked next is the one that starts, at the end of a pass too.
    for (int i = 0; i + 1 < songs.size(); ++i)
        QCOMPARE(marked.at(i), songs.at(i + 1));
    QVERIFY2(orders.size() > 1, "every pass had the same order");
}

void TestPlayLoop::taskSwitch_data()
{
    QTest::addColumn<int>("playEffect");
    QTest::addColumn<QString>("afterSwitch"); // the song playing right after the switch tick
    QTest::newRow("playEffect 0 cuts the song") << 0 << "B0";
    QTest::newRow("playEffect 1 lets it finish") << 1 << "A0";
}

void TestPlayLoop::taskSwitch()
{
    QFETCH(int, playEffect);
    QFETCH(QString, afterSwitch);

    auto a = makeTask(1, 3, 0, "A");
    auto b = makeTask(2, 3, 0, "B");
    b->playEffect = playEffect;
    writeFiles(a);
    writeFiles(b);
    _world->pollsPerSong = 1000; // songs play until ended
    _c->updateTask({ a });
    tick();
    tick();
    QCOMPARE(started(), QStringList { "A0" });

    _c->updateTask({ b });
    tick();
    QCOMPARE(_c->currentTaskId(), 2);
    QCOMPARE(_c->currentMusicName(), afterSwitch);
    if (playEffect != 0) {
        // The song playing ends; the new task's songs follow in the same
        // pass, from its first.
        _world->endNow = true;
        tick();
    }
    QCOMPARE(started(), QStringList({ "A0", "B0" }));
}

void TestPlayLoop::missingAndCorruptFiles()
{
    auto task = makeTask(1, 4);
    writeFiles(task);
    QFile::remove(_dir.filePath("music/101"));
    QFile corrupt(_dir.filePath("music/102"));
    QVERIFY(corrupt.open(QIODevice::WriteOnly | QIODevice::Truncate));
    corrupt.write("corrupt");
    corrupt.close();
    QFile empty(_dir.filePath("music/103"));
    QVERIFY(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.close();
    _c->updateTask({ task });

    // A file not there yet, or empty, is passed over without a word; a whole
    // file that does not open is a failure, once per turn.
    for (int i = 0; i < 4; ++i)
        tick();
    QCOMPARE(started(), QStringList({ "P0", "P0" }));
    QCOMPARE(_messages.size(), 2);
    QCOMPARE(_messages.at(0).first, QString("P2 播放失败\n无效的文件"));
    QCOMPARE(_messages.at(0).second, int(ToolTipStatus::Fail)); // the file is there
    QCOMPARE(_messages.at(1), _messages.at(0));

    // A file said to be whole but gone when opened: a notice per tick.
    _c->setFileCompleteCheck([](int, const QString &) { return true; });
    for (const QString &name : { "100", "101", "102", "103" })
        QFile::remove(_dir.filePath("music/" + name));
    _messages.clear();
    for (int i = 0; i < 5; ++i)
        tick();
    QCOMPARE(_messages.size(), 5);
    QCOMPARE(_messages.at(0).first, QString("P3 播放失败\n资源不存在"));
    QCOMPARE(_messages.at(0).second, int(ToolTipStatus::Notice)); // no file
    QCOMPARE(started().size(), 2);
}

void TestPlayLoop::noSoundCard()
{
    auto task = makeTask(1, 2);
    writeFiles(task);
    _world->devices.clear();
    _c->updateTask({ task });
    for (int i = 0; i < 3; ++i)
        tick();
    QCOMPARE(_messages.size(), 3);
    QCOMPARE(_messages.at(2), qMakePair(QString("声卡异常"), int(ToolTipStatus::Fail)));
    QVERIFY(started().isEmpty());
    _world->devices << "back";
    tick();
    QCOMPARE(started(), QStringList { "P0" });
}

void TestPlayLoop::insertTaskResumesSchedule()
{
    auto scheduled = makeTask(1, 3, 0, "S");
    auto insert = makeTask(-9004, 2, 0, "I");
    insert->playEffect = 1; // made 0 when it becomes the insert task
    writeFiles(scheduled);
    writeFiles(insert);
    _world->pollsPerSong = 1; // every song plays for one more tick
    _c->updateTask({ scheduled });
    tick(); // S0 starts
    tick(); // S0 ends, S1 starts in the same pass
    _c->addInsertTask(insert);
    tick(); // cuts S1, I0 starts
    QTRY_COMPARE(_c->tickInterval(), 100);
    QCOMPARE(_c->currentTaskId(), -9004);
    QCOMPARE(_shownTask, insert);
    run(5);
    // Back on the schedule at the song that was cut.
    QCOMPARE(started(), QStringList({ "S0", "S1", "I0", "I1", "S1" }));
    QTRY_COMPARE(_c->tickInterval(), 1000);
    QCOMPARE(_reports->entries(), QStringList({ "create", "post:" }));
    QVERIFY(_c->activeInsertTask().isNull());
    run(6);
    QCOMPARE(started().last(), QString("S2"));
}

void TestPlayLoop::insertReports_data()
{
    QTest::addColumn<int>("songs");
    QTest::addColumn<QList<int>>("corrupt"); // song indexes whose whole file does not open
    QTest::addColumn<QList<int>>("partial"); // song indexes whose file is still downloading
    QTest::addColumn<float>("ratio");
    QTest::addColumn<QString>("report");

    const QList<int> none;
    QTest::newRow("two songs played through") << 2 << none << none << 1.0f << "post:";
    QTest::newRow("one song, file corrupt") << 1 << QList<int> { 0 } << none << 1.0f << "post:播放进度不完整，小于90%";
    QTest::newRow("songs cut short") << 2 << none << none << 0.85f << "post:播放进度不完整，小于90%";
    QTest::newRow("exactly 90%") << 2 << none << none << 0.9f << "post:";
    QTest::newRow("no songs") << 0 << none << none << 1.0f << "post:";
    // Nine of ten played: above the 90% line, but the failed song is reported.
    QTest::newRow("one of ten corrupt") << 10 << QList<int> { 3 } << none << 1.0f << "post:打开歌曲文件失败";
    // A song passed over was not tried: no failure of its own, but the task
    // was not heard whole.
    QTest::newRow("one of ten downloading") << 10 << none << QList<int> { 3 } << 1.0f << "post:";
    QTest::newRow("last of two downloading") << 2 << none << QList<int> { 1 } << 1.0f << "post:播放进度不完整，小于90%";
    QTest::newRow("first of two downloading")
        << 2 << none << QList<int> { 0 } << 1.0f << "post:播放进度不完整，小于90%";
}

void TestPlayLoop::insertReports()
{
    QFETCH(int, songs);
    QFETCH(QList<int>, corrupt);
    QFETCH(QList<int>, partial);
    QFETCH(float, ratio);
    QFETCH(QString, report);

    auto scheduled = makeTask(1, 2, 0, "S");
    auto insert = makeTask(-9004, songs, 0, "I");
    writeFiles(scheduled);
    writeFiles(insert);
    for (int i : corrupt) {
        QFile file(_dir.filePath(QString("music/%1").arg(insert->resources.at(i)->id)));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("corrupt");
    }
    QSet<int> partialIds;
    for (int i : partial)
        partialIds << insert->resources.at(i)->id;
    _partial->set(partialIds);
    useCompletenessCheck();
    _world->endRatio = ratio;
    _c->updateTask({ scheduled });
    tick();
    _c->addInsertTask(insert);
    for (int i = 0; i < songs + 2 && _reports->entries().size() < 2; ++i)
        tick();
    QCOMPARE(_reports->entries(), QStringList({ "create", report }));
    QCOMPARE(_messages.size(), corrupt.size()); // none for a song passed over
    QVERIFY(_c->activeInsertTask().isNull());
    tick();
    QCOMPARE(_c->currentTaskId(), 1);
}

void TestPlayLoop::queuedInsertTaskStartsAtItsFirstSong()
{
    auto scheduled = makeTask(1, 2, 0, "S");
    auto first = makeTask(-9004, 3, 0, "I");
    auto second = makeTask(-1, 2, 0, "J");
    second->isRandom = false;
    writeFiles(scheduled);
    writeFiles(first);
    writeFiles(second);
    _c->updateTask({ scheduled });
    tick();
    _c->addInsertTask(first);
    _c->addInsertTask(second);
    // The second waits behind the first.
    QTRY_COMPARE(_c->activeInsertTask(), first);
    run(8);
    // The schedule resumes where the first insert task came in.
    QCOMPARE(started(), QStringList({ "S0", "I0", "I1", "I2", "J0", "J1", "S0", "S1" }));
    QCOMPARE(_reports->entries(), QStringList({ "create", "post:", "create", "post:" }));
}

void TestPlayLoop::volumeDeviceAndStatus()
{
    auto task = makeTask(1, 2);
    task->isNewTask = true;
    task->taskTypeId = 7;
    task->taskTypeName = "广告";
    writeFiles(task);
    _world->pollsPerSong = 1000;
    _c->setVolume(0.25f);
    _c->updateTask({ task });
    tick();
    QCOMPARE(_world->lastVolume, 0.25f);
    QCOMPARE(_world->lastDevice, QString("default"));
    QCOMPARE(_taskInfos, QList<QStringList>({ { "task1", "P0", "new", "7", "广告" } }));
    QCOMPARE(playingRows(), qMakePair(0, -1));
    QCOMPARE(nextRows(), qMakePair(1, -1));
    // From the GUI thread while the song plays.
    _c->setVolume(0.75f);
    _c->setOutputDevice("Speakers");
    QCOMPARE(_world->lastVolume, 0.75f);
    QCOMPARE(_world->lastDevice, QString("Speakers"));
    QCOMPARE(_c->currentMusicName(), QString("P0"));
}

void TestPlayLoop::progressFromTheAudioThread()
{
    auto task = makeTask(1, 1);
    writeFiles(task);
    _world->pollsPerSong = 1000;
    // Recorded on this (the GUI) thread, as the window receives it: the
    // progress timer emits on the play thread at any time.
    QObject receiver;
    QList<QVariantList> progress;
    connect(_c.data(), &PlayContorller::playProgress, &receiver, [&progress](int playSec, int allSec) {
        progress << QVariantList { playSec, allSec };
    });
    _c->updateTask({ task });
    tick();
    Player::ProgressCallback callback;
    {
        std::lock_guard<std::mutex> lock(_world->mutex);
        callback = _world->callback;
    }
    QVERIFY(callback);
    std::thread audio([callback] { callback(3, 10); });
    audio.join();
    QTRY_VERIFY(!progress.isEmpty() && progress.last() == QVariantList({ 3, 10 }));
    _world->endNow = true;
    tick();
    QTRY_COMPARE(progress.last(), QVariantList({ 0, 0 }));
}

namespace {

Player::ProgressCallback callbackOf(World &world)
{
    std::lock_guard<std::mutex> lock(world.mutex);
    return world.callback;
}

} // namespace

void TestPlayLoop::progressIsPerController()
{
    // A second controller in the same process, with players of its own.
    World otherWorld;
    PlayContorller other(*_settings, _hub);
    other.setPlayerFactory([&otherWorld] { return QSharedPointer<Player>(new StandInPlayer(&otherWorld)); });
    auto task = makeTask(1, 1);
    writeFiles(task);
    _world->pollsPerSong = 1000;
    otherWorld.pollsPerSong = 1000;
    QSignalSpy progress(_c.data(), &PlayContorller::playProgress);
    QSignalSpy otherProgress(&other, &PlayContorller::playProgress);
    _c->updateTask({ task });
    other.updateTask({ task });
    tick();
    tickOnPlayThread(other);
    QCoreApplication::processEvents();
    const Player::ProgressCallback callback = callbackOf(*_world);
    const Player::ProgressCallback otherCallback = callbackOf(otherWorld);
    QVERIFY(callback);
    QVERIFY(otherCallback);

    // Both songs report from an audio thread, one after the other.
    std::thread audio([callback, otherCallback] {
        callback(3, 10);
        otherCallback(7, 20);
    });
    audio.join();
    // The progress timers turn them into signals.
    QTRY_VERIFY(!progress.isEmpty() && progress.last() == QVariantList({ 3, 10 }));
    QTRY_VERIFY(!otherProgress.isEmpty() && otherProgress.last() == QVariantList({ 7, 20 }));
    QVERIFY(!progress.contains(QVariantList({ 7, 20 })));
    QVERIFY(!otherProgress.contains(QVariantList({ 3, 10 })));
}

void TestPlayLoop::destroyedWhileASongPlays()
{
    auto task = makeTask(1, 2);
    writeFiles(task);
    _world->pollsPerSong = 1000;
    _c->updateTask({ task });
    _c->start();
    tick(); // a song starts and keeps playing; the progress timer runs
    QVERIFY(_c->hasSong());
    QTRY_VERIFY(_c->isTicking());

    QStringList warnings;
    {
        WarningRecorder recorder;
        _c.reset();
        warnings = recorder.warnings();
    }
    QCOMPARE(warnings, QStringList());
}

void TestPlayLoop::reapplyDuringASong_data()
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

void TestPlayLoop::reapplyDuringASong()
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
    shape.way = 3; // rewritten to 2 by the first insertion
    const auto first = readTask(shape);
    writeFiles(first);
    _world->pollsPerSong = 1000; // songs play until ended
    _c->updateTask({ first });
    tick();
    nextSong();
    nextSong();
    nextSong(); // the insertion's second song plays
    const int id = _c->currentTaskId();
    const QString song = _c->currentMusicName();
    const QStringList songs = started();
    const QPair<int, int> next = nextRows();
    QCOMPARE(songs.size(), 4);
    QCOMPARE(first->loopPlayWay, 2);

    const auto again = readTask(shape);
    _c->updateTask({ again });
    tick();
    tick();

    QCOMPARE(_c->currentTaskId(), id);
    QCOMPARE(again->id, id);
    QCOMPARE(_c->currentTask(), again);
    QCOMPARE(_c->currentMusicName(), song);
    QCOMPARE(started(), songs); // nothing cut, nothing started anew
    QVERIFY(_c->hasSong());
    // The position stays where it was (tst_playsequencer checks it whole):
    // the same song comes next.
    QCOMPARE(nextRows(), next);

    // The task goes on from there: the pass ends with the songs not played
    // yet, each song once.
    nextSong();
    nextSong();
    QStringList pass;
    for (const QString &name : started())
        if (name.startsWith('P'))
            pass << name;
    QCOMPARE(pass.size(), 4);
    pass.sort();
    QCOMPARE(pass, QStringList({ "P0", "P1", "P2", "P3" }));
    QVERIFY(_messages.isEmpty());
}

void TestPlayLoop::insertionsSurviveReapply_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<int>("songs");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("way");
    QTest::addColumn<QString>("expected"); // as without the re-applies

    const QString single = "P0 P1 L0 P2 P3 L1 P4 P0 L0";
    const QString list = "P0 P1 L0 L1 L0 L1 P2 P0 L1 L0 L1";
    QTest::newRow("legacy, single song") << false << 5 << 1 << 1 << single;
    QTest::newRow("new format, single song") << true << 5 << 1 << 1 << single;
    QTest::newRow("legacy, whole list, way rewritten") << false << 3 << 2 << 3 << list;
    QTest::newRow("new format, whole list, way rewritten") << true << 3 << 2 << 3 << list;
}

void TestPlayLoop::insertionsSurviveReapply()
{
    QFETCH(bool, isNewTask);
    QFETCH(int, songs);
    QFETCH(int, times);
    QFETCH(int, way);
    QFETCH(QString, expected);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.songs = songs;
    shape.insertSongs = 2;
    shape.cycle = 2;
    shape.times = times;
    shape.way = way;
    const auto first = readTask(shape);
    writeFiles(first);
    _c->updateTask({ first });
    const QStringList want = expected.split(' ');
    for (int i = 0; i < want.size(); ++i) {
        tick(); // one song per tick: it starts and ends
        QCOMPARE(_c->currentTaskId(), first->id);
        // Offline, the cached document is applied again after every query.
        _c->updateTask({ readTask(shape) });
    }
    QCOMPARE(started(), want);
}

void TestPlayLoop::savedPositionSurvivesReapply_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::newRow("legacy") << false;
    QTest::newRow("new format") << true;
}

void TestPlayLoop::savedPositionSurvivesReapply()
{
    QFETCH(bool, isNewTask);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.songs = 3;
    shape.prefix = "S";
    const auto scheduled = readTask(shape);
    auto insert = makeTask(-9004, 2, 0, "I");
    writeFiles(scheduled);
    writeFiles(insert);
    _world->pollsPerSong = 1; // every song plays for one more tick
    _c->updateTask({ scheduled });
    tick(); // S0 starts
    tick(); // S0 ends, S1 starts in the same pass
    _c->addInsertTask(insert);
    tick(); // cuts S1, I0 starts
    QCOMPARE(_c->currentTaskId(), -9004);

    // While the insert task plays the document comes again.
    const auto again = readTask(shape);
    _c->updateTask({ again });
    QCOMPARE(again->id, scheduled->id);
    QCOMPARE(_c->currentTaskId(), -9004);
    run(5);
    // Back on the schedule at the song that was cut.
    QCOMPARE(started(), QStringList({ "S0", "S1", "I0", "I1", "S1" }));
    QCOMPARE(_c->currentTask(), again);
    run(6);
    QCOMPARE(started().last(), QString("S2"));
}

void TestPlayLoop::changedTaskFollowsTheRules_data()
{
    QTest::addColumn<bool>("isNewTask");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("playEffect");
    QTest::addColumn<bool>("sameId"); // the task keeps the id it played under
    QTest::addColumn<QString>("afterTick"); // the song playing after the next tick
    // The playlist position after that tick: tst_playsequencer's case of
    // the same name.

    // A new id switches at the tick; playEffect 0 cuts the song.
    QTest::newRow("new format, a song added") << true << "song added" << 0 << false << "P0";
    QTest::newRow("new format, insert-play changed") << true << "cycle" << 0 << false << "P0";
    QTest::newRow("new format, renamed") << true << "name" << 0 << false << "P0";
    QTest::newRow("new format, a song added, playEffect 1") << true << "song added" << 1 << false << "P1";
    // A legacy task keeps the platform's id: the same content under another
    // id is another task.
    QTest::newRow("legacy, another id") << false << "id" << 0 << false << "P0";
    // A changed task with the current id is refreshed in place: the song
    // plays on and the position follows it.
    QTest::newRow("legacy, a song added") << false << "song added" << 0 << true << "P1";
}

void TestPlayLoop::changedTaskFollowsTheRules()
{
    QFETCH(bool, isNewTask);
    QFETCH(QString, change);
    QFETCH(int, playEffect);
    QFETCH(bool, sameId);
    QFETCH(QString, afterTick);

    TaskShape shape;
    shape.isNewTask = isNewTask;
    shape.songs = 3;
    shape.insertSongs = 1;
    shape.cycle = 5;
    const auto first = readTask(shape);
    writeFiles(first);
    _world->pollsPerSong = 1000;
    _c->updateTask({ first });
    tick();
    nextSong();
    QCOMPARE(started(), QStringList({ "P0", "P1" }));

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
    writeFiles(changed);
    _c->updateTask({ changed });
    tick();

    QCOMPARE(_c->currentTask(), changed);
    QCOMPARE(changed->id == first->id, sameId);
    QCOMPARE(_c->currentMusicName(), afterTick);
    QCOMPARE(started().size(), afterTick == "P1" ? 2 : 3);
}

void TestPlayLoop::defaultTaskRule_data()
{
    QTest::addColumn<QString>("rule"); // "" the one-argument form
    QTest::addColumn<bool>("kept");

    QTest::newRow("one argument") << "" << true;
    QTest::newRow("keep unless given") << "keep" << true;
    QTest::newRow("replace") << "replace" << false;
}

void TestPlayLoop::defaultTaskRule()
{
    QFETCH(QString, rule);
    QFETCH(bool, kept);

    TaskShape shape;
    shape.isDefault = true;
    shape.legacyId = 9;
    shape.songs = 2;
    const auto legacyDefault = readTask(shape);
    writeFiles(legacyDefault);
    _world->pollsPerSong = 1000;
    _c->updateTask({ legacyDefault });
    tick();
    QCOMPARE(_c->currentTaskId(), 9);

    // A new-format document with nothing for this time of day.
    auto later = makeTask(stru_Task::nextTaskId(), 1, 0, "N");
    later->isNewTask = true;
    later->timeSlots.first()->start = QTime(22, 0);
    if (rule.isEmpty())
        _c->updateTask({ later });
    else
        _c->updateTask({ later },
            rule == "keep" ? PlayContorller::DefaultTask::KeepUnlessGiven : PlayContorller::DefaultTask::Replace);
    tick();

    // A default task that is gone ends as any task that is gone: nothing
    // matches, so its song stops.
    QCOMPARE(_c->currentTaskId(), kept ? 9 : -1);
    QCOMPARE(_c->currentMusicName(), kept ? QString("P0") : QString());
    QCOMPARE(_c->hasSong(), kept);
    QCOMPARE(started(), QStringList { "P0" });
}

void TestPlayLoop::partialSongsArePassedOver_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("cycle");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("m");
    QTest::addColumn<int>("way");
    QTest::addColumn<QStringList>("partial");
    QTest::addColumn<QString>("whilePartial");
    QTest::addColumn<QString>("onceComplete"); // the songs that follow

    QTest::newRow("second song") << 4 << 0 << 1 << 0 << 1 << QStringList { "P1" } << "P0 P2 P3 P0 P2"
                                 << "P3 P0 P1 P2";
    QTest::newRow("two songs") << 5 << 0 << 1 << 0 << 1 << QStringList { "P1", "P2" } << "P0 P3 P4 P0"
                               << "P1 P2 P3";
    // Without it: P0 P1 L0 P2 P3 L1 P4 P0 L0 P1 P2 L1 P3 P4 L0.
    QTest::newRow("single insert, announcement downloading")
        << 5 << 2 << 1 << 2 << 1 << QStringList { "L0" } << "P0 P1 P2 P3 L1 P4 P0 P1 P2"
        << "L1 P3 P4 L0";
    // Without it: P0 L0 L1 L2 P1 L1 L2 P2 L1 L2 P0 L1 L2.
    QTest::newRow("list insert, announcement downloading")
        << 3 << 1 << 1 << 3 << 2 << QStringList { "L1" } << "P0 L0 L2 P1 L2 P2 L2"
        << "P0 L1 L2";
    QTest::newRow("list insert, every announcement downloading")
        << 3 << 1 << 1 << 2 << 2 << QStringList { "L0", "L1" } << "P0 P1 P2 P0"
        << "L1 P1 L1";
    // Only songs heard count toward an insertion: two between announcements.
    QTest::newRow("single insert, period song downloading")
        << 4 << 2 << 1 << 1 << 1 << QStringList { "P1" } << "P0 P2 L0 P3 P0 L0 P2"
        << "P3 L0 P0 P1";
}

void TestPlayLoop::partialSongsArePassedOver()
{
    QFETCH(int, n);
    QFETCH(int, cycle);
    QFETCH(int, times);
    QFETCH(int, m);
    QFETCH(int, way);
    QFETCH(QStringList, partial);
    QFETCH(QString, whilePartial);
    QFETCH(QString, onceComplete);

    auto task = makeTask(1, n, m);
    task->isLoop = m > 0;
    task->loopCycle = cycle;
    task->loopPlayNumber = times;
    task->loopPlayWay = way;
    writeFiles(task); // all there, some still being written
    _partial->set(idsOf(task, partial));
    useCompletenessCheck();
    _c->updateTask({ task });

    const QStringList first = whilePartial.split(' ');
    for (int i = 0; i < first.size(); ++i) {
        tick(); // one song per tick: it starts and ends
        QCOMPARE(started(), first.mid(0, i + 1));
        if (i + 1 < first.size()) {
            // The song marked next is the one the next tick starts.
            QString next;
            QVERIFY(nextMarker(&next) >= 0);
            QCOMPARE(next, first.at(i + 1));
        }
    }
    _partial->set({});
    const QStringList then = onceComplete.split(' ');
    QCOMPARE(run(first.size() + then.size()), first + then);
    QVERIFY(_messages.isEmpty());
    QCOMPARE(_reports->entries(), QStringList());
    QVERIFY(!_partial->wrongPath);
}

void TestPlayLoop::firstSongWhileTheOthersDownload_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("partial");
    QTest::addColumn<QString>("marked"); // the song marked next while P0 plays
    QTest::addColumn<QString>("then"); // the song that follows P0

    // The first song after a start, the rest of the list still downloading:
    // the mark is on the song in turn, not on the row playing.
    QTest::newRow("others downloading") << 3 << QStringList { "P1", "P2" } << "P1"
                                        << "P1";
    // The song in turn comes first once it is whole.
    QTest::newRow("one downloading") << 3 << QStringList { "P1" } << "P2"
                                     << "P1";
    QTest::newRow("none downloading") << 3 << QStringList {} << "P1"
                                      << "P1";
    // A task of one song: it is next as well.
    QTest::newRow("one song") << 1 << QStringList {} << "P0"
                              << "P0";
}

void TestPlayLoop::firstSongWhileTheOthersDownload()
{
    QFETCH(int, n);
    QFETCH(QStringList, partial);
    QFETCH(QString, marked);
    QFETCH(QString, then);

    auto task = makeTask(1, n);
    writeFiles(task);
    _partial->set(idsOf(task, partial));
    useCompletenessCheck();
    _world->pollsPerSong = 1000;
    _c->updateTask({ task });
    tick();
    QCOMPARE(started(), QStringList({ "P0" }));
    QCOMPARE(playingRows(), qMakePair(0, -1));
    QString next;
    QCOMPARE(nextMarker(&next), 0);
    QCOMPARE(next, marked);
    if (n > 1)
        QVERIFY(nextRows().first != playingRows().first);

    // Downloaded meanwhile: the song marked is the one that follows.
    _partial->set({});
    nextSong();
    QCOMPARE(started(), QStringList({ "P0", then }));
}

void TestPlayLoop::waitsUntilASongIsComplete_data()
{
    QTest::addColumn<bool>("insertTask");
    QTest::addColumn<bool>("isRandom");

    QTest::newRow("scheduled task") << false << false;
    QTest::newRow("scheduled task, random order") << false << true;
    QTest::newRow("insert task") << true << false;
}

void TestPlayLoop::waitsUntilASongIsComplete()
{
    QFETCH(bool, insertTask);
    QFETCH(bool, isRandom);

    auto scheduled = makeTask(1, 2, 0, "S");
    auto waiting = insertTask ? makeTask(-9004, 4, 0, "I") : makeTask(2, 4, 2);
    waiting->isRandom = isRandom;
    waiting->isLoop = !insertTask;
    waiting->loopCycle = 1;
    waiting->loopPlayNumber = 1;
    writeFiles(scheduled);
    writeFiles(waiting);
    QSet<int> partial;
    for (const auto &list : { waiting->resources, waiting->loopResources })
        for (const auto &r : list)
            partial << r->id;
    _partial->set(partial);
    useCompletenessCheck();
    if (insertTask) {
        _c->updateTask({ scheduled });
        tick();
        _c->addInsertTask(waiting);
    } else {
        _c->updateTask({ waiting });
    }

    LogRecorder log;
    for (int i = 0; i < 6; ++i)
        tick();
    const QStringList before = insertTask ? QStringList { "S0" } : QStringList();
    QCOMPARE(started(), before);
    QCOMPARE(_c->currentTaskId(), waiting->id);
    QCOMPARE(_c->currentMusicName(), QString());
    QVERIFY(!_c->hasSong());
    QVERIFY(_messages.isEmpty());
    QCOMPARE(_reports->entries().filter("post").size(), 0); // nothing reported while waiting
    // Said once: in the log, and to the platform as a status playing nothing.
    const QStringList waitLines = log.lines(PlayLog::kWaitingForFiles);
    QCOMPARE(waitLines.size(), 1);
    QVERIFY(waitLines.first().contains(QString("taskId:%1,").arg(waiting->id)));
    QCOMPARE(_taskInfos.last(), QStringList({ waiting->name, "", "old", "0", "" }));
    QCOMPARE(_taskInfos.count(_taskInfos.last()), 1);

    // One song is whole: it plays at the next tick, nothing is lost.
    partial.remove(waiting->resources.at(2)->id);
    _partial->set(partial);
    tick();
    QCOMPARE(started(), before + QStringList { waiting->resources.at(2)->name });
    QVERIFY(_messages.isEmpty());
}

void TestPlayLoop::passedOverSongsAreLoggedHourly()
{
    QDateTime now(QDate(2024, 5, 6), QTime(10, 0));
    std::mutex clockMutex;
    Clock::setSource([&now, &clockMutex] {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    });
    const auto restoreClock
        = qScopeGuard([] { Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); }); });
    const auto advance = [&now, &clockMutex](int secs) {
        std::lock_guard<std::mutex> lock(clockMutex);
        now = now.addSecs(secs);
    };

    auto task = makeTask(1, 3);
    writeFiles(task);
    _partial->set({ 101 });
    useCompletenessCheck();
    _c->updateTask({ task });

    LogRecorder log;
    const auto passedOver = [&log](int id) {
        return log.lines(QString(PlayLog::kPassedOver) + QString("P%1,id:10%1,taskId:1").arg(id)).size();
    };
    const auto waitLines = [&log] { return log.lines(QString(PlayLog::kWaitingForFiles) + ",taskId:1").size(); };
    QCOMPARE(run(10), QStringList({ "P0", "P2", "P0", "P2", "P0", "P2", "P0", "P2", "P0", "P2" }));
    QCOMPARE(passedOver(1), 1);
    advance(3599);
    run(14);
    QCOMPARE(passedOver(1), 1);
    advance(1);
    run(18);
    QCOMPARE(passedOver(1), 2);
    run(22);
    QCOMPARE(passedOver(1), 2);
    QCOMPARE(passedOver(0) + passedOver(2), 0);

    // Waiting is logged once an hour too, and so is each song waited for.
    _partial->set({ 100, 101, 102 });
    for (int i = 0; i < 5; ++i)
        tick();
    QCOMPARE(waitLines(), 1);
    QCOMPARE(passedOver(0), 1);
    QCOMPARE(passedOver(2), 1);
    advance(1800);
    for (int i = 0; i < 5; ++i)
        tick();
    QCOMPARE(waitLines(), 1);
    advance(1800);
    tick();
    QCOMPARE(waitLines(), 2);
    QCOMPARE(passedOver(0), 2);
    QCOMPARE(passedOver(1), 3);
    QCOMPARE(passedOver(2), 2);
    QCOMPARE(started().size(), 22);
}

void TestPlayLoop::gapInTheScheduleIsLoggedAtItsEnds()
{
    QDateTime now(QDate(2024, 5, 6), QTime(6, 0));
    std::mutex clockMutex;
    Clock::setSource([&now, &clockMutex] {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    });
    const auto restoreClock
        = qScopeGuard([] { Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); }); });

    // The store's day starts at noon: six hours without a task, a tick a
    // second, and the log says so once.
    auto task = makeTask(1, 2);
    task->timeSlots.first()->start = QTime(12, 0);
    writeFiles(task);
    _c->updateTask({ task });
    LogRecorder log;
    for (int i = 0; i < 5; ++i) {
        tick();
        std::lock_guard<std::mutex> lock(clockMutex);
        now = now.addSecs(1);
    }
    QCOMPARE(log.lines(PlayLog::kNoTaskApplies).size(), 1);
    QVERIFY(started().isEmpty());
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        now = QDateTime(QDate(2024, 5, 6), QTime(12, 0));
    }
    tick();
    QCOMPARE(started(), QStringList { "P0" });
    QCOMPARE(log.lines("a task applies again after").size(), 1);
    QVERIFY2(log.lines(QString::fromUtf8(PlayLog::kTaskAppliesAgain).arg(21600).arg(5)).size() == 1,
        qPrintable(log.lines("a task applies again").join('\n')));
    QCOMPARE(log.lines(PlayLog::kNoTaskApplies).size(), 1);
}

void TestPlayLoop::defaultCompletenessCheck()
{
    // Without a check from the downloads, a file is whole when it is there
    // and not empty.
    auto task = makeTask(1, 3);
    writeFiles(task);
    QFile::remove(_dir.filePath("music/101"));
    QFile empty(_dir.filePath("music/102"));
    QVERIFY(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.close();
    _c->updateTask({ task });
    QCOMPARE(run(3), QStringList({ "P0", "P0", "P0" }));

    // Set and then unset, the check is the default one again.
    useCompletenessCheck();
    _c->setFileCompleteCheck({});
    QFile::remove(_dir.filePath("music/100"));
    for (int i = 0; i < 3; ++i)
        tick();
    QCOMPARE(started().size(), 3);
    writeFiles(task); // the downloads end
    QCOMPARE(run(6), QStringList({ "P0", "P0", "P0", "P1", "P2", "P0" }));
    QVERIFY(_messages.isEmpty());
}

QTEST_MAIN(TestPlayLoop)
#include "tst_playloop.moc"
