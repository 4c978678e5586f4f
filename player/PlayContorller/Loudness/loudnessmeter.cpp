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
    moveToThread(_thread.get());
    _thread->start(QThread::LowestPriority);
}

LoudnessMeter::~LoudnessMeter()
{
    _stopping.store(true);
    _thread->quit();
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

void LoudnessMeter::enqueue(const QList<int> &ids)
{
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
        if (_unsaved > 0 && _levels->save())
            _unsaved = 0;
        return;
    }
    const int id = _queue.takeFirst();
    const QString path = _folder() + QStringLiteral("/") + QString::number(id);
    const qint64 size = QFileInfo(path).size();
    if (size > 0 && _complete(id) && _levels->needsMeasuring(id, size)) {
        SongLevel level;
        QString error;
        QElapsedTimer timer;
        timer.start();
        if (LoudnessAnalyzer::measure(path, level, error, &_stopping)) {
            level.size = size;
            _levels->record(id, level);
            ++_unsaved;
            qInfo().noquote() << QStringLiteral("loudness measured,id:%1,loudness:%2 LUFS,true peak:%3 dBTP,in %4 ms")
                                     .arg(id)
                                     .arg(level.loudness, 0, 'f', 1)
                                     .arg(level.truePeak, 0, 'f', 1)
                                     .arg(timer.elapsed());
            emit measured(id);
        } else if (!_stopping.load()) {
            qWarning().noquote() << QStringLiteral("loudness not measured,id:%1:").arg(id) << error;
        }
    } else if (size > 0 && _complete(id)) {
        emit measured(id);
    }
    if (_unsaved >= kSaveEvery && _levels->save())
        _unsaved = 0;
    _scheduled = true;
    postTo(this, [this] { next(); });
}
