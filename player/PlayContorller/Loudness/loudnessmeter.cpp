/*
 * Works through a queue of ids on one thread: each posted call of next() takes one id, measures it
 * and posts the following call, so requests posted meanwhile get their turn in between. _scheduled
 * keeps a second chain of calls from starting. _interrupt breaks off the running measurement,
 * _stopping ends the chain, and settle() releases the callbacks that wait for an id.
 */
#include "loudnessmeter.h"

#include "Util/postto.h"
#include "Util/util.h"
#include "loudnessanalyzer.h"
#include "songlevels.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

namespace {
// Written after this many new measurements, and whenever the queue runs dry.
constexpr int kSaveEvery = 20;
} // namespace

LoudnessMeter::LoudnessMeter(
    std::shared_ptr<SongLevels> levels, std::function<QString()> folder, std::function<bool(int)> complete)
    : _levels(std::move(levels))
    , _folder(std::move(folder))
    , _complete(std::move(complete))
    , _thread(std::make_unique<QThread>())
{
    _thread->setObjectName(QStringLiteral("loudness"));
    Util::prepareCrashHandler(_thread.get());
    // What is posted to this object from here on runs on the new thread, which is why the queue
    // needs no lock.
    moveToThread(_thread.get());
    _thread->start(QThread::LowestPriority);
}

LoudnessMeter::~LoudnessMeter()
{
    _stopping.store(true);
    _interrupt.store(true);
    _thread->quit();
    // Once the thread has ended, _unsaved can be read here.
    _thread->wait();
    // What was measured since the last write is kept for the next start.
    if (_unsaved > 0)
        _levels->save();
}

void LoudnessMeter::measure(const QList<int> &ids)
{
    if (ids.isEmpty())
        return;
    postTo(this, [this, ids] { enqueue(ids); });
}

void LoudnessMeter::measureFirst(const QList<int> &ids, std::function<void()> then)
{
    // Set by the caller, since the posted function cannot run before the measurement in progress
    // has returned.
    _interrupt.store(true);
    postTo(this, [this, ids, then = std::move(then)]() mutable {
        // Cleared again, or the files asked for would be broken off too; when stopping it stays
        // set.
        if (!_stopping.load())
            _interrupt.store(false);
        _waiting.append(Waiting { ids, std::move(then) });
        enqueue(ids);
        // No id would ever settle an empty list, so this call finds it and runs then.
        if (ids.isEmpty())
            settle(0);
    });
}

void LoudnessMeter::settle(int id)
{
    for (int i = 0; i < _waiting.size();) {
        _waiting[i].ids.removeAll(id);
        if (!_waiting[i].ids.isEmpty()) {
            ++i;
            continue;
        }
        // The entry leaves the list before its callback runs; i stays, as the next entry has moved
        // into its place.
        const std::function<void()> then = std::move(_waiting[i].then);
        _waiting.removeAt(i);
        if (then)
            then();
    }
}

void LoudnessMeter::enqueue(const QList<int> &ids)
{
    // Backwards, because each id is put in front: queue 5, 1 with ids 1, 2 becomes 1, 2, 5,
    // without a duplicate.
    for (auto it = ids.crbegin(); it != ids.crend(); ++it) {
        _queue.removeAll(*it);
        _queue.prepend(*it);
    }
    if (!_scheduled) {
        _scheduled = true;
        postTo(this, [this] { next(); });
    }
}

// One file per call, so that a request coming meanwhile goes first.
void LoudnessMeter::next()
{
    _scheduled = false;
    if (_stopping.load())
        return;
    if (_queue.isEmpty()) {
        // After a failed write _unsaved keeps its count, so a later call tries again. The chain
        // ends here until enqueue() starts it anew.
        if (_unsaved > 0 && _levels->save())
            _unsaved = 0;
        return;
    }
    const int id = _queue.takeFirst();
    if (measureOne(id)) {
        settle(id);
    } else if (!_stopping.load()) {
        // Broken off for files wanted at once (queued meanwhile, behind
        // this call): this one goes on after them.
        _queue.prepend(id);
    }
    if (_unsaved >= kSaveEvery && _levels->save())
        _unsaved = 0;
    _scheduled = true;
    postTo(this, [this] { next(); });
}

bool LoudnessMeter::measureOne(int id)
{
    const QString path = _folder() + QStringLiteral("/") + QString::number(id);
    const qint64 size = QFileInfo(path).size();
    // True here means finished with, not measured: the id is settled and not queued again.
    if (size <= 0 || !_complete(id))
        return true;
    if (!_levels->needsMeasuring(id, size)) {
        emit measured(id);
        return true;
    }
    SongLevel level;
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!LoudnessAnalyzer::measure(path, level, error, &_interrupt)) {
        // With the flag set a failure counts as broken off, whatever the error says.
        if (_interrupt.load())
            return false;
        qWarning().noquote() << QStringLiteral("loudness not measured,id:%1:").arg(id) << error;
        return true;
    }
    // The size from before decoding: if the file changed size meanwhile, this entry does not match
    // it.
    level.size = size;
    _levels->record(id, level);
    ++_unsaved;
    qInfo().noquote() << QStringLiteral("loudness measured,id:%1,loudness:%2 LUFS,true peak:%3 dBTP,in %4 ms")
                             .arg(id)
                             .arg(level.loudness, 0, 'f', 1)
                             .arg(level.truePeak, 0, 'f', 1)
                             .arg(timer.elapsed());
    emit measured(id);
    return true;
}
