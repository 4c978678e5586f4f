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

signals:
    // A file was measured (or found measured already); on the meter's thread.
    void measured(int resourceId);

private:
    void enqueue(const QList<int> &ids);
    void next();

    std::shared_ptr<SongLevels> _levels;
    const std::function<QString()> _folder;
    const std::function<bool(int)> _complete;
    std::unique_ptr<QThread> _thread;
    std::atomic<bool> _stopping { false };
    // The meter's thread only.
    QList<int> _queue;
    bool _scheduled = false;
    int _unsaved = 0;
};
