#include "playsequencer.h"

#include "Util/util.h"
#include "playlog.h"

#include <QDebug>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace {

// Day number for the inclusive date range; an invalid date is the smallest
// day, so an invalid start never excludes and an invalid end always does.
qint64 dayNumber(const QDate &date)
{
    return date.isValid() ? date.toJulianDay() : std::numeric_limits<qint64>::min();
}

// Milliseconds since midnight; an invalid time is -1.
int msecsOfDay(const QTime &time)
{
    return time.isValid() ? time.msecsSinceStartOfDay() : -1;
}

// Monday 0 ... Saturday 5; Sunday, and anything that is not a weekday, 6.
int weekdayIndex(const QDate &date)
{
    const int day = date.dayOfWeek();
    return (day >= 1 && day <= 6) ? day - 1 : 6;
}

// A song's file: named by its resource id, without an extension.
QString songPath(const QString &folder, int resourceId)
{
    return QStringLiteral("%1/%2").arg(folder).arg(resourceId);
}

int wrap(int index, int count)
{
    return count > 0 ? ((index % count) + count) % count : 0;
}

} // namespace

PlaySequencer::PlaySequencer(FileWhole fileWhole)
    : _fileWhole(std::move(fileWhole))
{
}

void PlaySequencer::setFileWhole(FileWhole fileWhole)
{
    _fileWhole = std::move(fileWhole);
}

std::vector<PlaySequencer::LogLine> PlaySequencer::takeLog()
{
    std::vector<LogLine> lines;
    lines.swap(_log);
    return lines;
}

void PlaySequencer::log(QtMsgType level, const std::function<void(QDebug &)> &write)
{
    QString text;
    {
        QDebug stream(&text);
        write(stream);
    }
    // The message handler drops the space a QDebug leaves after its last
    // item; so does this, so that the owner logs the very same text.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    _log.push_back({ level, text });
}

// --- Tasks -----------------------------------------------------------------

PlaySequencer::Update PlaySequencer::updateTask(QList<QSharedPointer<stru_Task>> tasks, DefaultTask rule)
{
    Update update;
    log(QtDebugMsg, [&](QDebug &d) { d.nospace() << "updateTask,taskCount:" << tasks.size(); });

    // Before anything else, so that the ids logged and compared below are
    // the ones the tasks play under.
    const bool currentKept = keepUnchangedTasks(tasks);

    QList<QSharedPointer<stru_Task>> swappedOut;
    bool foundDefault = false;
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> task = tasks.at(i);
        if (!task)
            continue;
        log(QtDebugMsg, [&](QDebug &d) {
            d.nospace() << "updateTask,taskId:" << task->id << ",taskName:" << task->name
                        << ",isClose:" << task->isClose << ",resourcesCount:" << task->resources.size()
                        << ",loopResourcesCount:" << task->loopResources.size();
        });
        // An unchanged current task goes on as it is; another task that
        // happens to carry its id must not restart it.
        if (!currentKept && _currentTask && _currentTask->id == task->id)
            refreshCurrentTask(task, update);
        if (task->isDefault) {
            foundDefault = true;
            tasks[i] = _defaultTask;
            _defaultTask = task;
            log(QtDebugMsg, [&](QDebug &d) {
                d.nospace() << "defaultTask Channge,isClose:" << task->isClose
                            << ",resourcesCount:" << task->resources.size();
            });
            swappedOut.append(tasks.at(i));
        }
    }
    for (const auto &previous : qAsConst(swappedOut))
        tasks.removeOne(previous);
    // Null entries carry nothing to schedule or show.
    tasks.removeAll(QSharedPointer<stru_Task>());

    if (!foundDefault && rule == DefaultTask::Replace && _defaultTask) {
        // Not chosen from the next tick on; a song of it that plays then ends
        // as that of any task that is gone.
        const int id = _defaultTask->id;
        log(QtDebugMsg, [id](QDebug &d) { d.nospace() << "defaultTask removed,id:" << id; });
        _defaultTask.reset();
    }

    if (!foundDefault || !tasks.isEmpty()) {
        // Said when the list is set, not at every tick that finds it empty.
        if (tasks.isEmpty())
            log(QtDebugMsg, [](QDebug &d) { d << "taskList is empty"; });
        _taskList = tasks;
        update.scheduledReplaced = true;
    }
    return update;
}

bool PlaySequencer::keepUnchangedTasks(const QList<QSharedPointer<stru_Task>> &tasks)
{
    // In list order, so that equal tasks pair in the order they had. The
    // insert task is no scheduled task and is never taken over.
    QList<QSharedPointer<stru_Task>> held;
    const auto hold = [&held](const QSharedPointer<stru_Task> &task) {
        if (task && !held.contains(task))
            held.append(task);
    };
    for (const auto &task : qAsConst(_taskList))
        hold(task);
    hold(_defaultTask);
    if (_currentTask != _insertTask)
        hold(_currentTask);
    if (held.isEmpty())
        return false;
    const QList<QSharedPointer<stru_Task>> heldBefore = held;

    QVector<QSharedPointer<stru_Task>> kept(tasks.size());
    const auto take = [&held, &kept](int i, const std::function<bool(const stru_Task &)> &pairs) {
        const auto found = std::find_if(held.begin(), held.end(),
            [&pairs](const QSharedPointer<stru_Task> &candidate) { return pairs(*candidate); });
        if (found == held.end())
            return;
        kept[i] = *found;
        held.erase(found);
    };
    // First a held task with the task's own id: a legacy task keeps its
    // platform id, and a task passed in again is its own successor.
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        if (task)
            take(i, [&task](const stru_Task &candidate) {
                return candidate.id == task->id && sameTaskContent(candidate, *task);
            });
    }
    // Then any equal task for a new-format task, whose id is fresh from every
    // parse. A held task is never renumbered: other threads read its id.
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        if (task && !kept.at(i) && task->isNewTask && !heldBefore.contains(task))
            take(i, [&task](const stru_Task &candidate) { return sameTaskContent(candidate, *task); });
    }

    bool currentKept = false;
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        const QSharedPointer<stru_Task> &previous = kept.at(i);
        if (!previous)
            continue;
        if (task->id != previous->id) {
            log(QtDebugMsg, [&](QDebug &d) {
                d.nospace() << "updateTask,unchanged task keeps id:" << previous->id << ",instead of:" << task->id;
            });
            task->id = previous->id;
        }
        if (previous == _currentTask) {
            currentKept = true;
            // Its songs, position and order stay; the lists shown are equal.
            // From now on the task as it came is the one in force (with the
            // dates and playEffect it came with).
            _currentTask = task;
        }
    }
    return currentKept;
}

void PlaySequencer::refreshCurrentTask(const QSharedPointer<stru_Task> &task, Update &update)
{
    log(QtDebugMsg,
        [&](QDebug &d) { d.nospace() << "task->id:" << task->id << ",resources count:" << task->resources.size(); });
    if (_currentTask)
        log(QtDebugMsg, [&](QDebug &d) {
            d.nospace() << "_currentTask->id:" << _currentTask->id
                        << ",resources count:" << _currentTask->resources.size();
        });
    else
        log(QtDebugMsg, [](QDebug &d) { d << "_currentTask is null"; });

    const bool marked = _playingPeriodRow >= 0;
    setPlayTask(task);

    // The song keeps playing; find its row in the new playlist (the last one
    // when the resource appears more than once).
    int playingRow = -1;
    for (int row = 0; row < task->resources.size(); ++row) {
        const QSharedPointer<stru_Resources> &resource = task->resources.at(row);
        if (resource && resource->id == _currentResourceId)
            playingRow = row;
    }
    if (playingRow >= 0) {
        if (marked)
            _playingPeriodRow = playingRow;
        _position.index = (playingRow + 1) % task->resources.size();
    }
    update.refreshed = true;
    // The playing mark follows the song to its new row (or goes when the
    // song is no longer in the list), so the page does not mark another song.
    update.moveMark = marked;
    update.playingRow = playingRow;
}

void PlaySequencer::addInsertTask(const QSharedPointer<stru_Task> &task)
{
    if (!task)
        return;
    if (!_insertTask) {
        task->playEffect = 0;
        _insertTask = task;
        _insertProgress = 0;
    } else {
        _insertTaskQueue.append(task);
    }
}

bool PlaySequencer::removeTask(int id)
{
    _taskList.erase(std::remove_if(_taskList.begin(), _taskList.end(),
                        [id](const QSharedPointer<stru_Task> &task) { return task && task->id == id; }),
        _taskList.end());
    if (!_currentTask || _currentTask->id != id)
        return false;
    setPlayTask(QSharedPointer<stru_Task>());
    return true;
}

QSharedPointer<stru_Task> PlaySequencer::matchingTask(const QDateTime &now)
{
    if (_insertTask)
        return _insertTask;

    const QDate today = now.date();
    const qint64 todayNumber = dayNumber(today);
    const int nowMsecs = msecsOfDay(now.time());
    const int weekday = weekdayIndex(today);

    for (const QSharedPointer<stru_Task> &task : qAsConst(_taskList)) {
        if (!task)
            continue;
        if (dayNumber(task->startDate) > todayNumber || todayNumber > dayNumber(task->endDate))
            continue;
        if (!task->weekdays.value(weekday, false))
            continue;
        for (const QSharedPointer<TaskTimeSlot> &slot : qAsConst(task->timeSlots)) {
            if (slot && msecsOfDay(slot->start) <= nowMsecs && nowMsecs < msecsOfDay(slot->end))
                return task;
        }
    }

    if (_defaultTask && !_defaultTask->isClose)
        return _defaultTask;
    return QSharedPointer<stru_Task>();
}

void PlaySequencer::setPlayTask(const QSharedPointer<stru_Task> &task)
{
    if (_currentTask && _insertTask && task && task->id == _insertTask->id)
        backupTask();

    startFromTop(task);
    // Another task, or this one changed: a wait starts afresh.
    _waitLog = LogThrottle(kWaitLogRepeatSecs);

    if (!_insertTask && _saved)
        recoverTask();

    if (task)
        log(QtDebugMsg, [&](QDebug &d) {
            d.nospace() << PlayLog::kChangePlayerTask << task->name << ",id:" << task->id
                        << ",resources count:" << task->resources.size();
        });
    else
        log(QtDebugMsg, [](QDebug &d) { d << "channge PlayerTask is Null"; });
}

void PlaySequencer::startFromTop(const QSharedPointer<stru_Task> &task)
{
    _currentTask = task;
    _position.index = 0;
    _position.slotCount = 0;
    _position.playOrder.clear();
    _playingPeriodRow = -1;
    ++_generation;
}

// The one place a position is saved: the task the insert task interrupts.
void PlaySequencer::backupTask()
{
    if (!_currentTask)
        return;
    QSharedPointer<TaskFrag> frag = QSharedPointer<TaskFrag>::create();
    frag->taskId = _currentTask->id;
    // The index already points past the song being cut: resume with that
    // song.
    frag->index = _position.index - 1;
    if (frag->index < 0)
        frag->index = _currentTask->resources.size() - 1;
    frag->count = qMax(0, _position.slotCount - 1);
    frag->order = _position.playOrder;
    _saved = frag;
    log(QtInfoMsg, [&](QDebug &d) { d.nospace() << "backupTask:" << frag->index << "|" << frag->count; });
}

// ... and the one place it is restored, when that task comes back.
void PlaySequencer::recoverTask()
{
    if (!_currentTask || !_saved)
        return;
    if (_saved->taskId == _currentTask->id) {
        // The task may have been updated with fewer songs while the insert
        // task played: bring the position into the playlist.
        _position.index = wrap(_saved->index, _currentTask->resources.size());
        _position.slotCount = _saved->count;
        _position.playOrder = _saved->order;
        log(QtInfoMsg,
            [&](QDebug &d) { d.nospace() << "recoverTask:" << _position.index << "|" << _position.slotCount; });
    } else {
        log(QtInfoMsg, [](QDebug &d) { d << "reset _taskFrag"; });
    }
    _saved.reset();
}

QSet<int> PlaySequencer::resourceIdsInForce() const
{
    QSet<int> ids;
    const auto add = [&ids](const QSharedPointer<stru_Task> &task) {
        if (!task)
            return;
        for (const auto &list : { task->resources, task->loopResources }) {
            for (const QSharedPointer<stru_Resources> &resource : list) {
                if (resource)
                    ids.insert(resource->id);
            }
        }
    };
    for (const auto &task : qAsConst(_taskList))
        add(task);
    add(_defaultTask);
    add(_currentTask);
    ids.insert(_currentResourceId);
    add(_insertTask);
    for (const auto &task : qAsConst(_insertTaskQueue))
        add(task);
    return ids;
}

// --- The loop --------------------------------------------------------------

PlaySequencer::ScheduleStep PlaySequencer::followSchedule(const QDateTime &now)
{
    ScheduleStep step;
    if (playingInsertTask()) {
        step.goOn = true;
        return step;
    }
    const QSharedPointer<stru_Task> task = matchingTask(now);
    step.consulted = true;
    step.chosen = task;
    if (!task) {
        // A gap in the schedule lasts hours and the loop looks every tick.
        if (_noTaskLog.hold(now))
            log(QtDebugMsg, [](QDebug &d) { d << PlayLog::kNoTaskApplies; });
        if (_currentTask)
            setPlayTask(QSharedPointer<stru_Task>());
        step.cutSong = true;
        return step;
    }
    if (_noTaskLog.end(now)) {
        log(QtInfoMsg, [this](QDebug &d) {
            d.noquote()
                << QString::fromUtf8(PlayLog::kTaskAppliesAgain).arg(_noTaskLog.heldSecs()).arg(_noTaskLog.heldTicks());
        });
    }
    if (!_currentTask) {
        setPlayTask(task);
    } else if (_currentTask->id != task->id) {
        setPlayTask(task);
        // playEffect 0 cuts the song playing; otherwise it plays to its end
        // and the new task's songs follow.
        step.cutSong = task->playEffect == 0;
    }
    step.goOn = true;
    return step;
}

PlaySequencer::Decision PlaySequencer::nextSong(const QString &folder, const QDateTime &now)
{
    Decision decision;
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task)
        return decision;

    const int n = task->resources.size();
    if (n > 0)
        _position.index = wrap(_position.index, n);

    const Pick pick
        = n == 0 ? Pick { PickKind::PassEnded, Song(), QString(), _position } : pickSong(*task, _position, folder, now);
    if (pick.kind == PickKind::Wait) {
        decision.kind = Decision::Kind::Wait;
        decision.waitBegins = !_waitLog.holding();
        noteWaiting(*task, now);
        return decision;
    }
    if (_waitLog.end(now)) {
        log(QtInfoMsg, [&](QDebug &d) {
            d.nospace() << "song file complete, play goes on,taskId:" << task->id
                        << ",waited s:" << _waitLog.heldSecs();
        });
    }
    _position = pick.after;
    if (pick.kind == PickKind::PassEnded) {
        decision.kind = Decision::Kind::PassEnded;
        return decision;
    }

    const QSharedPointer<stru_Resources> entry
        = pick.song.isInterlude() ? task->loopResources.value(pick.song.row) : task->resources.value(pick.song.row);
    // A way other than 1 inserts the whole list; once it does, the task says
    // so (2).
    if (pick.song.isInterlude() && task->loopPlayWay != 1)
        task->loopPlayWay = 2;
    decision.kind = Decision::Kind::Start;
    decision.song = pick.song;
    decision.resourceId = entry ? entry->id : 0;
    decision.name = entry ? entry->name : QString();
    decision.path = pick.path;
    return decision;
}

void PlaySequencer::songStarted(const Decision &decision, bool heard)
{
    if (decision.kind != Decision::Kind::Start || !_currentTask)
        return;
    if (heard) {
        if (decision.song.isInterlude()) {
            _playingPeriodRow = -1;
        } else {
            _playingPeriodRow = decision.song.row;
            ++_position.slotCount;
        }
        _currentResourceId = decision.resourceId;
        // Passed over again later, it is logged at once.
        _passedOverLog.remove(decision.resourceId);
    }
    const int n = _currentTask->resources.size();
    ++_position.index;
    if (n > 0 && _position.index >= n)
        _position.index %= n;
}

void PlaySequencer::songStopped()
{
    _playingPeriodRow = -1;
}

PlaySequencer::InsertPassEnd PlaySequencer::songEnded(float ratio)
{
    InsertPassEnd end;
    if (!playingInsertTask())
        return end;
    _insertProgress += ratio;
    if (_position.index != 0)
        return end; // more songs of the insert task follow

    end.ended = true;
    end.heard = _insertProgress;
    end.songs = _insertTask->resources.size();
    handOverInsertTask();
    return end;
}

void PlaySequencer::handOverInsertTask()
{
    if (_insertTaskQueue.isEmpty()) {
        // Back to the schedule at the next tick, which restores the
        // interrupted task's position; the lists shown stay until then.
        _insertTask.reset();
        _currentTask.reset();
        return;
    }
    const QSharedPointer<stru_Task> next = _insertTaskQueue.takeFirst();
    _insertTask = next;
    _waitLog = LogThrottle(kWaitLogRepeatSecs);
    _insertProgress = 0;
    QStringList names;
    for (const auto &resource : qAsConst(next->resources))
        names << (resource ? resource->name : QString());
    log(QtDebugMsg, [&](QDebug &d) { d << "change insertTask:" << names; });
    startFromTop(next);
}

PlaySequencer::Lookahead PlaySequencer::lookAhead(const QString &folder, const QDateTime &now)
{
    Lookahead ahead;
    const Song inTurn = peekNext();
    ahead.next = inTurn;
    ahead.inTurn = inTurn;
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task || task->resources.isEmpty())
        return ahead;
    // The search the next decision makes, on the order peekNext has drawn:
    // only the files may differ by then.
    const Pick pick = pickSong(*task, _position, folder, now);
    if (pick.kind != PickKind::Song)
        return ahead;
    ahead.next = pick.song;
    ahead.whole = true;
    ahead.path = pick.path;
    if (inTurn.row >= 0 && inTurn != pick.song) {
        const QSharedPointer<stru_Resources> entry
            = inTurn.isInterlude() ? task->loopResources.value(inTurn.row) : task->resources.value(inTurn.row);
        if (entry) {
            ahead.passedOverId = entry->id;
            ahead.passedOverPath = songPath(folder, entry->id);
        }
    }
    return ahead;
}

PlaySequencer::Song PlaySequencer::peekNext()
{
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task || task->resources.isEmpty())
        return {};
    const int n = task->resources.size();
    Position at = _position;
    at.index = wrap(_position.index, n);
    if (!task->isRandom)
        return songAt(*task, at, {});
    const bool newPass = at.index == 0 || static_cast<int>(_position.playOrder.size()) != n;
    if (newPass || static_cast<int>(_position.nextOrder.size()) != n)
        drawOrder(_position.nextOrder, n);
    // Within a pass the song comes from the pass's own order (which a resumed
    // task brings back); a new pass starts from the order drawn here.
    return songAt(*task, at, newPass ? _position.nextOrder : _position.playOrder);
}

PlaySequencer::Song PlaySequencer::songAt(const stru_Task &task, const Position &at, const std::vector<int> &order)
{
    Song song;
    if (interludeDue(task, at)) {
        const int m = task.loopResources.size();
        song.list = SongList::Interlude;
        if (task.loopPlayWay == 1) {
            // One song per interlude: the cycle's own song, in turn.
            song.row = ((at.slotCount + 1) / (task.loopCycle + 1) - 1) % m;
        } else {
            // The whole list (any way other than 1).
            song.row = at.interludeCount % m;
        }
        return song;
    }
    song.row = task.isRandom ? order[static_cast<size_t>(at.index)] : at.index;
    return song;
}

bool PlaySequencer::interludeDue(const stru_Task &task, const Position &at)
{
    // A negative cycle counts as 0: no interludes (N + 1 would be zero or
    // negative).
    const int cycle = task.loopCycle;
    return task.isLoop && cycle > 0 && !task.loopResources.isEmpty() && (at.slotCount + 1) % (cycle + 1) == 0;
}

void PlaySequencer::countInterlude(const stru_Task &task, Position &at)
{
    // The counter carries over from earlier tasks and loopPlayNumber may be 0
    // or less: an interlude ends when the counter reaches or passes its
    // length, so it always ends.
    const int times = task.loopPlayNumber;
    if (task.loopPlayWay == 1) {
        if (++at.interludeCount >= times) {
            at.interludeCount = 0;
            ++at.slotCount;
        }
    } else if (++at.interludeCount >= times * task.loopResources.size()) {
        at.interludeCount = 1;
        ++at.slotCount;
    }
}

void PlaySequencer::beginPassIfDue(const stru_Task &task, Position &at)
{
    const int n = task.resources.size();
    if (!task.isRandom || (at.index != 0 && static_cast<int>(at.playOrder.size()) == n))
        return;
    // A new pass plays in the order the "next" marker was drawn from.
    if (static_cast<int>(at.nextOrder.size()) == n) {
        at.playOrder = at.nextOrder;
    } else {
        drawOrder(at.playOrder, n);
        at.nextOrder = at.playOrder;
    }
}

void PlaySequencer::drawOrder(std::vector<int> &order, int count)
{
    order.resize(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::random_device seed;
    std::mt19937 generator(seed());
    std::shuffle(order.begin(), order.end(), generator);
}

PlaySequencer::Pick PlaySequencer::pickSong(
    const stru_Task &task, const Position &from, const QString &folder, const QDateTime &now)
{
    Pick pick;
    pick.after = from;
    const int n = task.resources.size();
    const bool isInsertTask = _insertTask.data() == &task;
    // An insert task waits only when none of its songs is whole: once one
    // is, the pass goes on past the others and may end on them.
    if (isInsertTask && !anySongComplete(task, folder, now))
        return pick;

    // A scheduled task waits when no song is whole within a whole pass: the
    // rest of this one and, in random order, all of the next. Songs passed
    // over count toward no interlude, so at most one interlude lies on the
    // way; the cap only guards against a rule that never ends one.
    Position at = from;
    const int periodLimit = task.isRandom ? 2 * n : n;
    const qint64 interludeLimit
        = qMax<qint64>(1, static_cast<qint64>(task.loopPlayNumber)) * qMax(1, task.loopResources.size());
    const qint64 cap = periodLimit + interludeLimit + 2;
    int periodPassed = 0;
    for (qint64 tries = 0; tries < cap; ++tries) {
        beginPassIfDue(task, at);
        const Song song = songAt(task, at, at.playOrder);
        if (song.isInterlude()) {
            // The period song at this position is not consumed.
            --at.index;
            countInterlude(task, at);
        }
        const QSharedPointer<stru_Resources> entry
            = song.isInterlude() ? task.loopResources.value(song.row) : task.resources.value(song.row);
        const QString path = songPath(folder, entry ? entry->id : 0);
        if (songComplete(task, entry.data(), path, now))
            return Pick { PickKind::Song, song, path, at };

        ++at.index;
        if (at.index >= n)
            at.index %= n;
        if (isInsertTask && at.index == 0)
            return Pick { PickKind::PassEnded, Song(), QString(), at };
        if (!song.isInterlude() && ++periodPassed >= periodLimit)
            break;
    }
    return pick;
}

bool PlaySequencer::fileWhole(int resourceId, const QString &path) const
{
    return !_fileWhole || _fileWhole(resourceId, path);
}

bool PlaySequencer::songComplete(
    const stru_Task &task, const stru_Resources *entry, const QString &path, const QDateTime &now)
{
    const int resourceId = entry ? entry->id : 0;
    if (fileWhole(resourceId, path))
        return true;
    auto passedOver = _passedOverLog.find(resourceId);
    if (passedOver == _passedOverLog.end())
        passedOver = _passedOverLog.insert(resourceId, LogThrottle(3600));
    if (passedOver->hold(now)) {
        const QString name = entry ? entry->name : QString();
        log(QtInfoMsg, [&](QDebug &d) {
            d.nospace().noquote() << PlayLog::kPassedOver << Util::logSafe(name) << ",id:" << resourceId
                                  << ",taskId:" << task.id;
        });
    }
    return false;
}

bool PlaySequencer::anySongComplete(const stru_Task &task, const QString &folder, const QDateTime &now)
{
    for (const auto &list : { task.resources, task.loopResources }) {
        for (const QSharedPointer<stru_Resources> &entry : list) {
            if (songComplete(task, entry.data(), songPath(folder, entry ? entry->id : 0), now))
                return true;
        }
    }
    return false;
}

void PlaySequencer::noteWaiting(const stru_Task &task, const QDateTime &now)
{
    if (_waitLog.hold(now)) {
        log(QtInfoMsg, [&](QDebug &d) {
            d.nospace().noquote() << PlayLog::kWaitingForFiles << ",taskId:" << task.id
                                  << ",taskName:" << Util::logSafe(task.name);
        });
    }
}
