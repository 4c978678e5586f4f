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
// A song asks for its follower this long before its end (plus the
// crossfade): time to open and measure it, and to follow a task change.
constexpr int kNextLeadMs = 5000;
// No follower is queued when another task takes over within this margin
// after the song playing ends (a time slot that ends meanwhile): the change
// decides then.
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
    checkFollowing();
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
    // Called from the downloads' thread too, which must not wait for a tick:
    // the task joins on the play thread, before the next tick. It cuts in at
    // the next tick: the song queued to follow must not start meanwhile.
    postTo(this, [this, task] {
        AnnotatedMutexLocker locker(&_mutex);
        _sequencer.addInsertTask(task);
        afterSequencer();
        dropFollowing();
    });
}

void PlayContorller::removeTask(int id)
{
    AnnotatedMutexLocker locker(&_mutex);
    const bool wasCurrent = _sequencer.removeTask(id);
    afterSequencer();
    checkFollowing();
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
    for (const QSharedPointer<Player> &player : { _player, _following.player, _leaving })
        if (player)
            player->setVolume(volume);
}

void PlayContorller::setOutputDevice(const QString &name)
{
    std::lock_guard<std::mutex> lock(_playerMutex);
    for (const QSharedPointer<Player> &player : { _player, _following.player, _leaving })
        if (player)
            player->setDevice(name);
}

// --- After the sequencer -----------------------------------------------------

void PlayContorller::afterSequencer()
{
    writeSequencerLog();
    const QSharedPointer<stru_Task> task = _sequencer.currentTask();
    if (_sequencer.generation() != _shownGeneration) {
        // A task made current from its start: its lists are shown afresh
        // (whether the song queued to follow still does is checked where
        // the change came from).
        _shownGeneration = _sequencer.generation();
        showLists(task);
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
    runPass(true);
}

void PlayContorller::runPass(bool tick)
{
    if (!_progressTimer) {
        _deviceProbe = makePlayer();
        _progressTimer = new QTimer(this);
        _progressTimer->setInterval(200);
        connect(_progressTimer, &QTimer::timeout, this, &PlayContorller::emitProgress);
        _progressTimer->start();
    }

    // Between two ticks one pass at most starts songs: when a song's end
    // has started the next one, the tick that follows does not try again.
    const bool startedAlready = tick && _startedSinceTick;
    _startedSinceTick = false;
    if (!followSchedule()) {
        if (!_player && _output)
            _output->closeIfIdle(kOutputIdleCloseMs);
        return;
    }
    if (_deviceProbe->playbackDevices().isEmpty()) {
        emit _messages.message(tr("声卡异常"), ToolTipStatus::Fail);
        return;
    }
    if (_player) {
        // The device is looked after; when none is left the song cannot go
        // on and counts as ended.
        if (_player->maintainOutput()) {
            checkFollowing();
            return;
        }
        finishSong();
    }
    if (startedAlready)
        return;
    _startedSinceTick = !tick;
    // A song that does not play (it failed to open, or an insert task's
    // pass ended without one) is finished at once; the loop goes on at the
    // next tick.
    if (!startNextSong() && _player)
        finishSong();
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

bool PlayContorller::startNextSong()
{
    _adopted = false;
    const QSharedPointer<stru_Task> task = _sequencer.currentTask();
    if (!task) {
        dropFollowing();
        return false;
    }
    // One report per pass through an insert task, so an error noted for one
    // of its songs is still in the report at its end.
    if (_sequencer.insertTask() && !_msgCallback && _playReportFactory)
        _msgCallback = _playReportFactory();

    const QString folder = _settings.getDownloadFilePath();
    const PlaySequencer::Decision decision = _sequencer.nextSong(folder, Clock::now());
    writeSequencerLog();
    if (decision.kind == PlaySequencer::Decision::Kind::Wait) {
        dropFollowing();
        // Nothing plays: the status says so at once, not at the next status
        // tick.
        if (decision.waitBegins)
            emit sendTaskInfo(task->name, QString(), task->isNewTask, task->taskTypeId, task->taskTypeName);
        return false;
    }
    takePlayer(decision);
    // Never opened: finished at once as an ended song of no length, so an
    // insert task without songs, or whose last songs were passed over,
    // counts as played through.
    if (decision.kind != PlaySequencer::Decision::Kind::Start)
        return false;

    const bool started = playSong(*task, decision);
    _sequencer.songStarted(decision, started);

    const PlaySequencer::Lookahead next = _sequencer.lookAhead(folder, Clock::now());
    writeSequencerLog();
    // While the songs after it are still downloading, the only whole song
    // may be the one just started: the mark goes to the song in turn, which
    // follows once it is whole, rather than onto the row playing.
    const Song marked = started && next.next == decision.song && next.inTurn.row >= 0 ? next.inTurn : next.next;
    if (marked.isInterlude())
        showNext(-1, marked.row);
    else
        showNext(marked.row, -1);
    // A song that asked for its follower before it was taken on (the
    // following song of a crossfade, or a very short one) is given it now.
    if (started && _nextNeeded)
        prepareFollowing();
    return started;
}

void PlayContorller::takePlayer(const PlaySequencer::Decision &decision)
{
    // The song queued to follow the last one is this one: it already plays
    // (the output started it as that one ended, or under its fade).
    QSharedPointer<Player> player;
    int serial = 0;
    bool heard = false;
    bool nextNeeded = false;
    if (decision.kind == PlaySequencer::Decision::Kind::Start && _following.player && _following.song == decision.song
        && _following.resourceId == decision.resourceId && _following.path == decision.path) {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_following.player);
        serial = _following.serial;
        heard = _following.heard;
        nextNeeded = _following.nextNeeded;
        _following = Following();
        _adopted = true;
    } else {
        dropFollowing();
        // Another song than the one fading in: the one fading out goes too,
        // with the fade of a cut, before the decided one starts.
        QSharedPointer<Player> leaving;
        {
            std::lock_guard<std::mutex> lock(_playerMutex);
            leaving.swap(_leaving);
            _leavingSerial = 0;
        }
        leaving.reset();
        player = makeSongPlayer(serial);
    }
    // The song's progress is the one shown from now on.
    _progressSerial.store(serial);
    std::lock_guard<std::mutex> lock(_playerMutex);
    _player = player;
    _playerSerial = serial;
    _playerHeard = heard;
    _nextNeeded = nextNeeded;
    _playingResourceId = decision.resourceId;
    _playingSong = decision.song;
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

void PlayContorller::finishSong(bool keepSounding)
{
    const float duration = _player->duration();
    const float ratio = duration > 0 ? std::min(1.0f, _player->position() / duration) : 0.0f;
    if (keepSounding) {
        // It fades out under the song following it, until it ends.
        std::lock_guard<std::mutex> lock(_playerMutex);
        _leaving = _player;
        _leavingSerial = _playerSerial;
    }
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

void PlayContorller::stopCurrent(bool keepFollowing)
{
    // The following song first: it would start as the song it follows goes.
    if (!keepFollowing)
        dropFollowing();
    setCurrentMusicName(QString());
    QSharedPointer<Player> player;
    QSharedPointer<Player> leaving;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_player);
        if (!keepFollowing) {
            leaving.swap(_leaving);
            _leavingSerial = 0;
        }
    }
    _playerSerial = 0;
    _playerHeard = false;
    _nextNeeded = false;
    _playingResourceId = 0;
    _playingSong = Song();
    // A song cut while another fades out under it: both fade out. A player
    // kept to fade out under the next song is in _leaving and stays.
    leaving.reset();
    player.reset();
    _sequencer.songStopped();
    showStopped();
    _progress.store(0);
    _lastProgress = 0;
    emit playProgress(0, 0);
}

// --- What the players tell ----------------------------------------------------

void PlayContorller::onPlayerEvent(int serial, PlayerEvent event)
{
    if (serial == 0)
        return;
    if (serial == _leavingSerial) {
        if (event == PlayerEvent::Ended) {
            QSharedPointer<Player> leaving;
            std::lock_guard<std::mutex> lock(_playerMutex);
            leaving.swap(_leaving);
            _leavingSerial = 0;
        }
        return;
    }
    if (serial == _following.serial) {
        if (event == PlayerEvent::NextNeeded)
            _following.nextNeeded = true;
        if (event != PlayerEvent::Started)
            return;
        _following.heard = true;
        // Heard from now on, under the end of the song playing: the change
        // of song is told now.
        if (_following.crossfadeMs > 0 && _player) {
            finishSong(true);
            runPass(false);
        }
        return;
    }
    if (serial != _playerSerial)
        return;
    switch (event) {
    case PlayerEvent::NextNeeded:
        _nextNeeded = true;
        prepareFollowing();
        break;
    case PlayerEvent::Started:
        _playerHeard = true;
        break;
    case PlayerEvent::Ended:
        songEnded();
        break;
    }
}

void PlayContorller::songEnded()
{
    // The output starts the following song as this one ends: it is taken on
    // in this pass.
    if (_following.player) {
        finishSong();
        runPass(false);
        return;
    }
    const bool heard = _playerHeard;
    finishSong();
    // Nothing was queued (the player cannot queue, or nothing was whole in
    // time): the next song starts now. One that ended without a sound (an
    // empty file) leaves the next to the tick, so that such songs cannot
    // follow one another without pause.
    if (heard)
        runPass(false);
}

// --- The song queued to follow ---------------------------------------------

PlaySequencer::Decision PlayContorller::predictFollower(int &crossfadeMs, int &passedOverId, QString &passedOverPath)
{
    PlaySequencer::Decision none;
    crossfadeMs = 0;
    passedOverId = -1;
    passedOverPath.clear();
    const QSharedPointer<stru_Task> current = _sequencer.currentTask();
    if (!current || !_player)
        return none;
    const float duration = _player->duration();
    const qint64 leftMs
        = duration > 0 ? static_cast<qint64>(std::max(0.0f, duration - _player->position()) * 1000.0f) : 0;
    const QDateTime endsAt = Clock::now().addMSecs(leftMs);
    // Another task due just after the end (a time slot that ends meanwhile)
    // takes over then; nothing is queued before it.
    if (!_sequencer.playingInsertTask()) {
        const QSharedPointer<stru_Task> due = _sequencer.matchingTask(endsAt);
        const QSharedPointer<stru_Task> later = _sequencer.matchingTask(endsAt.addMSecs(kTaskChangeMarginMs));
        writeSequencerLog();
        if (!due || !later || due->id != later->id)
            return none;
    }
    // What the loop will do when the song ends, asked of a copy of the
    // sequencer: the song plays out, the schedule is followed, the next
    // song is decided. The copy's log is not written.
    PlaySequencer probe = _sequencer;
    probe.songStopped();
    probe.songEnded(1.0f);
    const PlaySequencer::ScheduleStep step = probe.followSchedule(endsAt);
    if (!step.goOn || step.cutSong)
        return none;
    const QString folder = _settings.getDownloadFilePath();
    const PlaySequencer::Lookahead ahead = probe.lookAhead(folder, endsAt);
    PlaySequencer::Decision decision = probe.nextSong(folder, endsAt);
    probe.takeLog();
    if (decision.kind != PlaySequencer::Decision::Kind::Start)
        return none;
    if (ahead.whole && ahead.next == decision.song) {
        passedOverId = ahead.passedOverId;
        passedOverPath = ahead.passedOverPath;
    }

    // A crossfade only between two songs of the music: not into or out of
    // an insert task, an interlude or an announcement (those keep the cut
    // rules). A task change that cuts has returned above; one that lets the
    // song finish may fade into the new task's first song.
    const int wanted = _settings.getCrossfadeMs();
    const bool music = !_sequencer.playingInsertTask() && !probe.playingInsertTask() && !_playingSong.isInterlude()
        && !decision.song.isInterlude()
        && !(_songLevels
            && (_songLevels->isAnnouncement(_playingResourceId) || _songLevels->isAnnouncement(decision.resourceId)));
    if (wanted > 0 && music && duration * 1000.0f >= 2.0f * wanted)
        crossfadeMs = wanted;
    return decision;
}

void PlayContorller::prepareFollowing()
{
    if (_following.player || !_player || !_player->canPlayAfterCurrent())
        return;
    int crossfadeMs = 0;
    int passedOverId = -1;
    QString passedOverPath;
    const PlaySequencer::Decision decision = predictFollower(crossfadeMs, passedOverId, passedOverPath);
    if (decision.kind != PlaySequencer::Decision::Kind::Start)
        return;
    int serial = 0;
    QSharedPointer<Player> player = makeSongPlayer(serial);
    QString error;
    // A song that does not open is left to its turn, which reports it.
    if (!player->open(decision.path, error))
        return;
    // Neither of two songs shorter than twice the crossfade fades.
    if (crossfadeMs > 0 && player->duration() * 1000.0f < 2.0f * crossfadeMs)
        crossfadeMs = 0;
    player->setVolume(_volume.load());
    if (!player->playAfterCurrent(crossfadeMs))
        return;
    Following following;
    following.player = player;
    following.serial = serial;
    following.song = decision.song;
    following.resourceId = decision.resourceId;
    following.path = decision.path;
    following.crossfadeMs = crossfadeMs;
    following.passedOverId = passedOverId;
    following.passedOverPath = passedOverPath;
    std::lock_guard<std::mutex> lock(_playerMutex);
    _following = following;
}

void PlayContorller::checkFollowing()
{
    if (!_nextNeeded || !_player)
        return;
    if (_following.player) {
        // The song passed over (its file was not whole) comes first once it
        // is; another change (tasks, files) shows in a new prediction.
        const bool passedOverWhole
            = _following.passedOverId >= 0 && fileWhole(_following.passedOverId, _following.passedOverPath);
        int crossfadeMs = 0;
        int passedOverId = -1;
        QString passedOverPath;
        const PlaySequencer::Decision decision = predictFollower(crossfadeMs, passedOverId, passedOverPath);
        if (!passedOverWhole && decision.kind == PlaySequencer::Decision::Kind::Start
            && decision.song == _following.song && decision.resourceId == _following.resourceId
            && decision.path == _following.path)
            return;
        dropFollowing();
    }
    prepareFollowing();
}

void PlayContorller::dropFollowing()
{
    QSharedPointer<Player> player;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_following.player);
        _following = Following();
    }
    if (player)
        player->withdraw();
    // Destroyed here, off the chain before the song it followed goes.
    player.reset();
}

// --- Players -----------------------------------------------------------------

QSharedPointer<Player> PlayContorller::makeSongPlayer(int &serial)
{
    QSharedPointer<Player> player = makePlayer();
    serial = ++_serials;
    player->setDevice(_settings.getOutputDevice());
    player->setNextLeadMs(kNextLeadMs + _settings.getCrossfadeMs());
    // Audio thread: stores the values only, into this controller's word,
    // while the song is the one shown.
    const int mine = serial;
    player->setProgressCallback([this, mine](int playSec, int allSec) {
        if (_progressSerial.load(std::memory_order_relaxed) == mine)
            _progress.store(packProgress(playSec, allSec), std::memory_order_relaxed);
    });
    // The player's own thread: handed over to the play thread.
    player->setEventCallback([this, mine](PlayerEvent event, qint64) {
        postTo(this, [this, mine, event] {
            AnnotatedMutexLocker locker(&_mutex);
            onPlayerEvent(mine, event);
        });
    });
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
