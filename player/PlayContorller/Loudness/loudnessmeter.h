#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThread;
class SongLevels;

// Measures the loudness of complete song files in the background, one file
// at a time on a low-priority thread of its own, so that measuring a whole
// library never delays a song. The files asked for last are measured first.
// A file is measured when it is complete (the check given) and the record
// holds nothing for its present size; the record is written after each
// batch.
//
// measure() may be called from any thread. Destruction cuts a measurement in
// progress, quits the thread and waits for it.
class LoudnessMeter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LoudnessMeter)

public:
    // folder: the music folder, asked for each file; complete: whether a
    // resource's file is whole on disk (any thread).
    LoudnessMeter(std::shared_ptr<SongLevels> levels, std::function<QString()> folder,
        std::function<bool(int resourceId)> complete);
    ~LoudnessMeter() override;

    // Queues the files of these resources, the first one first, ahead of
    // what waits.
    void measure(const QList<int> &ids);
    // The same, at once: a measurement in progress of another file is broken
    // off (and done again after these). then runs on the meter's thread once
    // each of these files is measured or cannot be (not whole, unreadable);
    // for insert material that is to play at its level the first time too.
    void measureFirst(const QList<int> &ids, std::function<void()> then);

signals:
    // A file was measured (or found measured already); on the meter's thread.
    void measured(int resourceId);

private:
    void enqueue(const QList<int> &ids);
    void next();
    // One file; false when the measurement was broken off.
    bool measureOne(int id);
    void settle(int id);

    struct Waiting
    {
        QList<int> ids;
        std::function<void()> then;
    };

    std::shared_ptr<SongLevels> _levels;
    const std::function<QString()> _folder;
    const std::function<bool(int)> _complete;
    std::unique_ptr<QThread> _thread;
    std::atomic<bool> _stopping { false };
    // Set by _stopping or by measureFirst: the measurement in progress ends.
    std::atomic<bool> _interrupt { false };
    // The meter's thread only.
    QList<int> _queue;
    QList<Waiting> _waiting;
    bool _scheduled = false;
    int _unsaved = 0;
};
