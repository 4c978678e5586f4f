#include "playcontorller.h"

#include "playlog.h"

#include "Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "Util/util.h"
#include "messagesingalsender.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

qint64 packProgress(int playSec, int allSec)
{
    return (static_cast<qint64>(playSec) << 32) | static_cast<quint32>(allSec);
}

// The shared output device closes after this long without a song.
constexpr qint64 kOutputIdleCloseMs = 5000;
// The end timer looks again this soon when the song has not quite ended:
// the output plays a period ahead of what is heard.
constexpr int kEndRecheckMs = 10;
// A prepared song is held back when another task takes over within this
// margin after the song playing ends (a time slot that ends meanwhile).
constexpr int kTaskChangeMarginMs = 1500;
// The tick's pace: every second, every 100 ms while an insert task plays.
constexpr int kTickMs = 1000;
constexpr int kInsertTickMs = 100;

} // namespace

PlayContorller::PlayContorller(Settings &settings, MessageSingalSender &messages)
    : _settings(settings)
    , _messages(messages)
    , _playThread(new QThread)
    , _tickTimer(new QTimer)
    , _guiContext(new QObject)
{
    qRegisterMetaType<QSharedPointer<stru_Task>>("QSharedPointer<stru_Task>");
    qRegisterMetaType<QList<QSharedPointer<stru_Task>>>("QList<QSharedPointer<stru_Task>>");
    _sequencer.setFileWhole([this](int resourceId, const QString &path) { return fileWhole(resourceId, path); });

    // The timer stays on this (the GUI) thread; the play thread changes it
    // only by queued invocation.
    _tickTimer->setInterval(kTickMs);
    _tickTimer->setSingleShot(false);
    // Queued: the timer fires on this thread, the tick runs on the play thread.
    connect(_tickTimer.data(), &QTimer::timeout, this, &PlayContorller::timeOut);

    _playThread->setObjectName(QStringLiteral("PlayContorller"));
    // Direct: runs on the play thread itself, after its event loop has
    // returned and before the thread ends, so the song, the probe and the
    // progress timer end on the thread they belong to. Everything the play
    // thread did then happens before the destructor goes on
    // (QThread::wait's own synchronisation is invisible to sanitizers).
    QThread *playThread = _playThread.data();
    connect(
        playThread, &QThread::finished, playThread,
        [this, playThread] {
            endOnPlayThread();
            TsanAnnotations::release(playThread);
        },
        Qt::DirectConnection);
    moveToThread(_playThread.data());
    Util::prepareCrashHandler(_playThread.data());
    _playThread->start(QThread::InheritPriority);
}

PlayContorller::~PlayContorller()
{
    _tickTimer->stop();
    _playThread->quit();
    _playThread->wait();
    TsanAnnotations::acquire(_playThread.data());
}

void PlayContorller::endOnPlayThread()
{
    AnnotatedMutexLocker locker(&_mutex);
    stopCurrent();
    _deviceProbe.reset();
    _output.reset();
    delete _progressTimer;
    _progressTimer = nullptr;
    delete _endTimer;
    _endTimer = nullptr;
}

void PlayContorller::start()
{
    QTimer *timer = _tickTimer.data();
    postToGui([this, timer] {
        if (timer->isActive())
            return;
        timer->start();
        // The first pass at once: tasks applied before the start (the task
        // document on disk) are heard now rather than a tick later.
        postTo(this, [this] { timeOut(); });
    });
}

// --- Tasks -----------------------------------------------------------------

void PlayContorller::updateTask(QList<QSharedPointer<stru_Task>> tasks)
{
    updateTask(std::move(tasks), DefaultTask::KeepUnlessGiven);
}

void PlayContorller::updateTask(QList<QSharedPointer<stru_Task>> tasks, DefaultTask rule)
{
    AnnotatedMutexLocker locker(&_mutex);
    {
        AnnotatedMutexLocker snapshot(&_snapshotMutex);
        for (const QSharedPointer<stru_Task> &task : qAsConst(tasks)) {
            if (!task)
                continue;
            for (const auto &list : { task->resources, task->loopResources })
                for (const auto &resource : list)
                    if (resource)
                        _resourceNames[resource->id] = resource->name;
        }
    }
    const PlaySequencer::Update update = _sequencer.updateTask(std::move(tasks), rule);
    afterSequencer();
    // The song keeps playing: its mark follows it to its row in the new list.
    if (update.refreshed && update.moveMark)
        showPlaying(update.playingRow, -1);
    if (update.scheduledReplaced)
        showScheduled(_sequencer.scheduledTasks());
}

void PlayContorller::addInsertTask(QSharedPointer<stru_Task> task)
{
    if (!task)
        return;
    {
        // The insert task cuts in at the next tick: the song prepared to
        // follow must not start meanwhile.
        std::lock_guard<std::mutex> lock(_playerMutex);
        if (_nextPlayer)
            _nextPlayer->withdraw();
    }
    // Called from the downloads' thread too, which must not wait for a tick:
    // the task joins on the play thread, before the next tick.
    postTo(this, [this, task] {
        AnnotatedMutexLocker locker(&_mutex);
        _sequencer.addInsertTask(task);
        afterSequencer();
    });
}

void PlayContorller::removeTask(int id)
{
    AnnotatedMutexLocker locker(&_mutex);
    const bool wasCurrent = _sequencer.removeTask(id);
    afterSequencer();
    if (wasCurrent)
        postToGui([this] { emit playTaskChange(); });
    showScheduled(_sequencer.scheduledTasks());
}

QSet<int> PlayContorller::resourceIdsInForce()
{
    AnnotatedMutexLocker locker(&_mutex);
    return _sequencer.resourceIdsInForce();
}

// --- Getters ---------------------------------------------------------------

QSharedPointer<stru_Task> PlayContorller::currentTask() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _currentTask;
}

int PlayContorller::currentTaskId() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->id : -1;
}

QString PlayContorller::currentTaskName() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->name : QString();
}

int PlayContorller::currentTaskTypeId() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->taskTypeId : 0;
}

QString PlayContorller::currentTaskTypeName() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->taskTypeName : QString();
}

bool PlayContorller::currentTaskIsNew() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->isNewTask : false;
}

QString PlayContorller::currentMusicName() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _currentMusicName;
}

QMap<int, QString> PlayContorller::resourceNames() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _resourceNames;
}

bool PlayContorller::hasResourceNames() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return !_resourceNames.isEmpty();
}

QSharedPointer<stru_Task> PlayContorller::activeInsertTask() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _insertTask;
}

bool PlayContorller::hasSong() const
{
    std::lock_guard<std::mutex> lock(_playerMutex);
    return !_player.isNull();
}

int PlayContorller::tickInterval() const
{
    return _tickTimer->interval();
}

bool PlayContorller::isTicking() const
{
    return _tickTimer->isActive();
}

// --- Settings of the loop ----------------------------------------------------

void PlayContorller::setPlayerFactory(PlayerFactory factory)
{
    AnnotatedMutexLocker locker(&_mutex);
    _playerFactory = std::move(factory);
}

void PlayContorller::setPlayReportFactory(PlayReportFactory factory)
{
    AnnotatedMutexLocker locker(&_mutex);
    _playReportFactory = std::move(factory);
}

void PlayContorller::setSongLevels(std::shared_ptr<SongLevels> levels)
{
    AnnotatedMutexLocker locker(&_mutex);
    _songLevels = std::move(levels);
}

void PlayContorller::setFileCompleteCheck(FileCompleteCheck check)
{
    AnnotatedMutexLocker locker(&_mutex);
    _fileCompleteCheck = std::move(check);
}

bool PlayContorller::fileWhole(int resourceId, const QString &path) const
{
    if (_fileCompleteCheck)
        return _fileCompleteCheck(resourceId, path);
    const QFileInfo file(path);
    return file.isFile() && file.size() > 0;
}

void PlayContorller::setVolume(float volume)
{
    _volume.store(volume);
    std::lock_guard<std::mutex> lock(_playerMutex);
    if (_player)
        _player->setVolume(volume);
    if (_nextPlayer)
        _nextPlayer->setVolume(volume);
}

void PlayContorller::setOutputDevice(const QString &name)
{
    std::lock_guard<std::mutex> lock(_playerMutex);
    if (_player)
        _player->setDevice(name);
    if (_nextPlayer)
        _nextPlayer->setDevice(name);
}

// --- After the sequencer -----------------------------------------------------

void PlayContorller::afterSequencer()
{
    writeSequencerLog();
    const QSharedPointer<stru_Task> task = _sequencer.currentTask();
    if (_sequencer.generation() != _shownGeneration) {
        // A task made current from its start: its lists are shown afresh, and
        // a song prepared before does not follow.
        _shownGeneration = _sequencer.generation();
        showLists(task);
        if (_nextPlayer)
            _nextPlayer->withdraw();
        postToGui([this] { emit playTaskChange(); });
    }
    const int interval = _sequencer.playingInsertTask() ? kInsertTickMs : kTickMs;
    if (interval != _tickInterval) {
        _tickInterval = interval;
        setTickInterval(interval);
    }
    AnnotatedMutexLocker snapshot(&_snapshotMutex);
    _currentTask = task;
    _insertTask = _sequencer.insertTask();
}

void PlayContorller::writeSequencerLog()
{
    for (const PlaySequencer::LogLine &line : _sequencer.takeLog()) {
        if (line.level == QtInfoMsg)
            qInfo().noquote() << line.text;
        else
            qDebug().noquote() << line.text;
    }
}

void PlayContorller::setTickInterval(int msec)
{
    // The timer lives on the GUI thread: stop, interval and start all run
    // there, after the changes posted before.
    QTimer *timer = _tickTimer.data();
    postToGui([timer, msec] {
        timer->stop();
        timer->setInterval(msec);
        timer->start();
    });
}

void PlayContorller::setCurrentMusicName(const QString &name)
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    _currentMusicName = name;
}

// --- What the view shows ------------------------------------------------------

PlayContorller::ShownView PlayContorller::shownView()
{
    AnnotatedMutexLocker locker(&_mutex);
    return _shown;
}

void PlayContorller::showLists(const QSharedPointer<stru_Task> &task)
{
    _shown.task = task;
    _shown.periodSelected = false;
    emit taskShown(task);
}

void PlayContorller::showPlaying(int periodRow, int interludeRow)
{
    _shown.playingPeriod = periodRow;
    _shown.playingInterlude = interludeRow;
    _shown.periodSelected = periodRow >= 0;
    emit playingRowsChanged(periodRow, interludeRow);
}

void PlayContorller::showStopped()
{
    _shown.periodSelected = false;
    emit songStoppedShown();
}

void PlayContorller::showNext(int periodRow, int interludeRow)
{
    _shown.nextPeriod = periodRow;
    _shown.nextInterlude = interludeRow;
    emit nextRowsChanged(periodRow, interludeRow);
}

void PlayContorller::showScheduled(const QList<QSharedPointer<stru_Task>> &tasks)
{
    _shown.scheduled = tasks;
    emit scheduledTasksChanged(tasks);
}

void PlayContorller::showChosen(const QSharedPointer<stru_Task> &task)
{
    _shown.chosen = task;
    emit chosenTaskChanged(task);
}

void PlayContorller::postToGui(std::function<void()> fn) const
{
    postTo(_guiContext.get(), std::move(fn));
}

// --- The loop ----------------------------------------------------------------

void PlayContorller::timeOut()
{
    AnnotatedMutexLocker locker(&_mutex);
    runPass();
}

void PlayContorller::songDueToEnd()
{
    AnnotatedMutexLocker locker(&_mutex);
    if (!_player)
        return;
    if (_player->isPlaying()) {
        armEndTimer();
        return;
    }
    runPass();
}

void PlayContorller::runPass()
{
    if (!_deviceProbe) {
        _deviceProbe = makePlayer();
        _progressTimer = new QTimer(this);
        _progressTimer->setInterval(200);
        connect(_progressTimer, &QTimer::timeout, this, &PlayContorller::emitProgress);
        _progressTimer->start();
        _endTimer = new QTimer(this);
        _endTimer->setSingleShot(true);
        connect(_endTimer, &QTimer::timeout, this, &PlayContorller::songDueToEnd);
    }

    // A song that has ended is finished and the next one started in the
    // same pass. A song opened in this pass that does not play (it failed
    // to open) is finished at once, and the loop goes on at the next tick.
    // A prepared song that has already played to its end (a very short
    // one) is no such failure: the loop goes on with the next.
    bool startedInPass = false;
    // Songs that end as soon as they start (empty files) cannot keep one
    // pass going for ever: the next tick goes on.
    constexpr int kSongsPerPass = 16;
    for (int round = 0; round < kSongsPerPass; ++round) {
        if (!followSchedule())
            break;
        if (_deviceProbe->playbackDevices().isEmpty()) {
            emit _messages.message(tr("声卡异常"), ToolTipStatus::Fail);
            break;
        }
        if (!_player) {
            startNextSong();
            startedInPass = !_adopted;
        }
        if (!_player)
            break;
        if (_player->isPlaying()) {
            checkPrepared();
            armEndTimer();
            return;
        }
        finishSong();
        if (startedInPass)
            break;
    }
    if (!_player && _output)
        _output->closeIfIdle(kOutputIdleCloseMs);
}

bool PlayContorller::followSchedule()
{
    const PlaySequencer::ScheduleStep step = _sequencer.followSchedule(Clock::now());
    if (step.consulted)
        showChosen(step.chosen);
    afterSequencer();
    if (step.cutSong)
        stopCurrent();
    return step.goOn;
}

void PlayContorller::startNextSong()
{
    _adopted = false;
    const QSharedPointer<stru_Task> task = _sequencer.currentTask();
    if (!task)
        return;
    // One report per pass through an insert task, so an error noted for one
    // of its songs is still in the report at its end.
    if (_sequencer.insertTask() && !_msgCallback && _playReportFactory)
        _msgCallback = _playReportFactory();

    const QString folder = _settings.getDownloadFilePath();
    const PlaySequencer::Decision decision = _sequencer.nextSong(folder, Clock::now());
    writeSequencerLog();
    if (decision.kind == PlaySequencer::Decision::Kind::Wait) {
        dropPrepared();
        // Nothing plays: the status says so at once, not at the next status
        // tick.
        if (decision.waitBegins)
            emit sendTaskInfo(task->name, QString(), task->isNewTask, task->taskTypeId, task->taskTypeName);
        return;
    }
    takePlayer(decision);
    // Never opened: the tick finishes it as an ended song of no length, so
    // an insert task without songs, or whose last songs were passed over,
    // counts as played through.
    if (decision.kind != PlaySequencer::Decision::Kind::Start)
        return;

    const bool started = playSong(*task, decision);
    _sequencer.songStarted(decision, started);

    const PlaySequencer::Lookahead next = _sequencer.lookAhead(folder, Clock::now());
    writeSequencerLog();
    if (next.next.isInterlude())
        showNext(-1, next.next.row);
    else
        showNext(next.next.row, -1);
    if (started && next.whole)
        prepareNext(next);
    else
        _preparedGeneration = _sequencer.generation();
}

void PlayContorller::takePlayer(const PlaySequencer::Decision &decision)
{
    // The song prepared to follow the last one is this one: it is already
    // playing (queued behind the last one, it started as that one ended).
    QSharedPointer<Player> player;
    if (decision.kind == PlaySequencer::Decision::Kind::Start && _nextPlayer
        && _prepared.generation == _sequencer.generation() && _prepared.song == decision.song
        && _prepared.path == decision.path) {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_nextPlayer);
        _adopted = true;
    } else {
        dropPrepared();
        player = makeSongPlayer();
    }
    std::lock_guard<std::mutex> lock(_playerMutex);
    _player = player;
}

bool PlayContorller::playSong(const stru_Task &task, const PlaySequencer::Decision &decision)
{
    const QString &name = decision.name;
    QString error;
    if (!_adopted && !_player->open(decision.path, error)) {
        const ToolTipStatus::Status status = QFile::exists(decision.path) ? ToolTipStatus::Fail : ToolTipStatus::Notice;
        emit _messages.message(tr("%1 播放失败\n%2").arg(name, error), status);
        if (_msgCallback)
            _msgCallback->setErrorResult(QStringLiteral("打开歌曲文件失败"));
        return false;
    }
    if (!_adopted) {
        _player->setVolume(_volume.load());
        if (!_player->play()) {
            stopCurrent();
            return false;
        }
    }
    setCurrentMusicName(name);
    if (decision.song.isInterlude())
        showPlaying(-1, decision.song.row);
    else
        showPlaying(decision.song.row, -1);
    emit sendTaskInfo(task.name, name, task.isNewTask, task.taskTypeId, task.taskTypeName);
    qDebug() << PlayLog::kCurrentPlay << name << ",id:" << decision.resourceId << ",taskId:" << task.id;
    emit playMusicChange(name);
    return true;
}

void PlayContorller::finishSong()
{
    const float duration = _player->duration();
    const float ratio = duration > 0 ? _player->position() / duration : 0.0f;
    stopCurrent(true);

    const PlaySequencer::InsertPassEnd end = _sequencer.songEnded(ratio);
    if (!end.ended) {
        afterSequencer();
        return;
    }
    // The insert task has been played through once: its report goes.
    if (_msgCallback) {
        if (!end.complete())
            _msgCallback->setErrorResult(QStringLiteral("播放进度不完整，小于90%"));
        _msgCallback.release()->post();
    }
    afterSequencer();
}

void PlayContorller::stopCurrent(bool keepPrepared)
{
    // The prepared song first: it would start as the song it follows goes.
    if (!keepPrepared)
        dropPrepared();
    if (_endTimer)
        _endTimer->stop();
    setCurrentMusicName(QString());
    QSharedPointer<Player> player;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_player);
    }
    // Destroying the player stops its output; no progress is reported after.
    player.reset();
    _sequencer.songStopped();
    showStopped();
    _progress.store(0);
    _lastProgress = 0;
    emit playProgress(0, 0);
}

void PlayContorller::armEndTimer()
{
    if (!_endTimer || !_player)
        return;
    const int msecs = _player->msecsToEnd();
    if (msecs < 0)
        return;
    _endTimer->start(std::max(msecs, kEndRecheckMs));
}

// --- The song prepared to follow ---------------------------------------------

void PlayContorller::prepareNext(const PlaySequencer::Lookahead &next)
{
    dropPrepared();
    _preparedGeneration = _sequencer.generation();
    if (!_sequencer.currentTask() || !_player || !_player->canPlayAfterCurrent() || next.next.row < 0)
        return;
    // An insert task's pass ends with its last song: what follows is the
    // schedule or the next insert task, not this task's first song.
    if (_sequencer.insertPassEndsHere())
        return;
    QSharedPointer<Player> player = makeSongPlayer();
    QString error;
    // A song that does not open is left to its turn, which reports it.
    if (!player->open(next.path, error))
        return;
    player->setVolume(_volume.load());
    if (!player->playAfterCurrent())
        return;
    // The song in turn was passed over (its file not whole yet): once it is,
    // it comes next and the prepared one does not.
    _prepared = Prepared { _sequencer.generation(), next.next, next.path, next.passedOverId, next.passedOverPath };
    std::lock_guard<std::mutex> lock(_playerMutex);
    _nextPlayer = player;
}

void PlayContorller::checkPrepared()
{
    if (_nextPlayer
        && (_prepared.generation != _sequencer.generation()
            || (_prepared.passedOverId >= 0 && fileWhole(_prepared.passedOverId, _prepared.passedOverPath))))
        dropPrepared();
    if (_nextPlayer) {
        // Another task due by the time the song ends (a time slot that ends
        // meanwhile) takes over then; the prepared song must not start
        // first.
        const int msecs = _player->msecsToEnd();
        if (msecs >= 0 && msecs < kTaskChangeMarginMs && !_sequencer.playingInsertTask()) {
            const QSharedPointer<stru_Task> current = _sequencer.currentTask();
            const QSharedPointer<stru_Task> due
                = _sequencer.matchingTask(Clock::now().addMSecs(msecs + kTaskChangeMarginMs));
            writeSequencerLog();
            if (!due || !current || due->id != current->id)
                dropPrepared();
        }
        return;
    }
    // The task changed under the song playing (it plays to its end): the
    // new task's first song is prepared to follow it.
    if (_preparedGeneration != _sequencer.generation() && _player && _player->canPlayAfterCurrent()) {
        const PlaySequencer::Lookahead next = _sequencer.lookAhead(_settings.getDownloadFilePath(), Clock::now());
        writeSequencerLog();
        if (next.whole)
            prepareNext(next);
        else
            _preparedGeneration = _sequencer.generation();
    }
}

void PlayContorller::dropPrepared()
{
    QSharedPointer<Player> player;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_nextPlayer);
    }
    if (player)
        player->withdraw();
    // Destroyed here, off the chain before the song it followed goes.
    player.reset();
}

// --- Players -----------------------------------------------------------------

QSharedPointer<Player> PlayContorller::makeSongPlayer()
{
    QSharedPointer<Player> player = makePlayer();
    player->setDevice(_settings.getOutputDevice());
    // Audio thread: stores the values only, into this controller's word.
    player->setProgressCallback(
        [this](int playSec, int allSec) { _progress.store(packProgress(playSec, allSec), std::memory_order_relaxed); });
    return player;
}

QSharedPointer<Player> PlayContorller::makePlayer()
{
    if (_playerFactory)
        return _playerFactory();
    if (!_output)
        _output = std::make_shared<SdlAudioOutput>();
    return QSharedPointer<Player>(new SdlSndfilePlayer(_output, _songLevels));
}

void PlayContorller::emitProgress()
{
    const qint64 progress = _progress.load(std::memory_order_relaxed);
    if (progress == _lastProgress)
        return;
    _lastProgress = progress;
    emit playProgress(static_cast<int>(progress >> 32), static_cast<int>(static_cast<quint32>(progress)));
}
