#pragma once

#include "PlayContorller/stru_task.h"
#include "Util/tooltipstatus.h"
#include "downloadmodel.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class Downloader;
class MusicSizeFile;
class QThread;
class QTimer;

// Keeps the music folder complete: queues the missing or incomplete files of
// every task, fetches them one at a time, and fetches pushed insert material
// ahead of the queue, announcing it once its files are on disk.
//
// Threads: the controller lives on its own thread, where the scans, the pump
// (and its timer) and the download handlers run. The transfers run one at a
// time on a second thread the controller owns, so a slow transfer never holds
// up the pump. It must be constructed and destroyed on the GUI thread, where
// its model lives; the model is changed only there (the controller posts
// every change to that thread, in order). append, insertResource,
// insertTask, getMusicSize and setMusicSize may be called from any thread.
// sigInsertResource and sigInsertTask are emitted on the thread that calls
// insertResource/insertTask when the files are complete already, otherwise
// on the controller's thread.
//
// A failed download is tried again by itself while its row is queued (or
// its insert task waits); a row leaves the queue when its file is complete or
// when nothing names its song any more (keepQueuedOf): 30 s after the first failure, doubling to 15 min,
// each pause shortened by up to a fifth at random so that many stores do not
// come back at the same moment. Only one transfer runs at a time, so a retry
// never overlaps another download of the same file. A write error (a full
// disk) is not the file's fault: the whole queue pauses for 60 s instead,
// keeps what arrived, tells staff once per episode (sigMessage) and goes on
// by itself. An insert task whose files are still missing at the end of its
// time slot (at most 30 min after it came) is given up and reported
// (sigInsertTaskFailed) instead of being dropped without a word.
//
// Destruction stops, in order: the pump, the transfer in progress (cut at its
// next chunk; the partial file stays to be resumed), the transfer thread and
// the controller's own thread, joining both.
class DownloadContorller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadContorller)

public:
    // sizeFilePath: music.ini; downloadFolder: the folder files are fetched
    // into, asked for each file; currentTaskId: the id of the task playing
    // now (-1 for none), whose files are fetched first. It is called on the
    // GUI thread.
    DownloadContorller(
        const QString &sizeFilePath, std::function<QString()> downloadFolder, std::function<int()> currentTaskId);
    ~DownloadContorller() override;

    // GUI thread only.
    QSharedPointer<DownloadModel> model() const { return _model; }

    // Starts the pump if it is not running.
    void start();

    // Queues the task's missing files (scanned on the controller's thread).
    void append(QSharedPointer<stru_Task> task);
    // Fetches one insert resource ahead of the queue; sigInsertResource
    // follows once its file is complete.
    void insertResource(QSharedPointer<stru_Resources> resource);
    // Fetches the files of an insert task ahead of the queue; sigInsertTask
    // follows once all of them are complete.
    void insertTask(QSharedPointer<stru_Task> task);

    // The ids of the insert material waiting to be fetched (read-only; any
    // thread).
    QSet<int> pendingInsertResourceIds();

    // GUI thread only (the queue's). Takes the rows whose resource is named
    // neither in `named` (the tasks in force and the cached documents) nor by
    // the insert material waiting out of the queue, and logs each: a row
    // whose file can never arrive (a dead URL) must not keep a song that no
    // task plays in the queue, nor on disk. A transfer in progress for such
    // a row runs to its end. Returns the ids still queued.
    QSet<int> keepQueuedOf(const QSet<int> &named);

    // The recorded size of a complete file (music.ini), 64-bit; 0 for none.
    qint64 getMusicSize(int id);
    void setMusicSize(int id, qint64 size);

    // Whether the play loop may play the file: complete (it exists and its
    // size is the one recorded in music.ini, which the server's own length
    // set on a fresh download or confirmed when a range past the end
    // answered 416), or not empty while no size is recorded for it. A file
    // whose record was lost is checked against the server, but offline that
    // never happens, and it is then the only copy of that song there is. Any
    // thread; it takes only the
    // size file's lock and reads the file's size, so it is cheap enough to
    // ask before each song.
    bool isPlayable(int resourceId) const;

    // Test seam: the pump's period (1000 ms in the program).
    void setPumpInterval(int msec);
    // Test seam: multiplies the retry pauses, the disk-full pause and the
    // insert task's 30 minutes (1 in the program). Call before the first
    // download.
    void setWaitScale(double scale);
    // The pauses chosen after failed downloads of the resource among the
    // last 64 of any resource, in the program's milliseconds (before any
    // wait scale). Thread-safe.
    QList<qint64> retryPauses(int resourceId) const;
    // The controller's own thread and the one its transfers run on. A
    // caller that keeps them sees them finished once the controller is gone.
    QSharedPointer<QThread> ownThread() const { return _thread; }
    QSharedPointer<QThread> transferThread() const { return _transferThread; }

signals:
    void sigInsertResource(int id, QString name);
    void sigInsertTask(QSharedPointer<stru_Task> task);
    // An insert task given up: its files did not arrive in time. errorResult
    // is the play report's text for a song that cannot be opened. Emitted on
    // the controller's thread.
    void sigInsertTaskFailed(QSharedPointer<stru_Task> task, QString errorResult);
    // A queued file has been downloaded whole; on the controller's thread.
    void sigFileComplete(int id);
    // A note for staff (a full disk); on the controller's thread.
    void sigMessage(QString message, ToolTipStatus::Status status);

private:
    enum class Fetch { InsertFile, InsertResource, Queue };

    // True when the resource's file is complete. A file larger than its
    // recorded size is deleted; a smaller one stays to be resumed.
    bool checkFile(const QSharedPointer<stru_Resources> &resource);
    QString filePath(int id) const;

    void scan(const QSharedPointer<stru_Task> &task);
    void checkDownload();
    void startQueueDownload(const QSharedPointer<stru_Resources> &resource);
    void startDownload(const QSharedPointer<stru_Resources> &resource, Fetch fetch);
    // The handlers of a downloader's signals take their arguments by value:
    // the connection that holds them goes with the downloader, on the
    // transfer thread, once a handler has released it.
    void insertFileFinished(QSharedPointer<stru_Resources> resource);
    void insertResourceFinished(QSharedPointer<stru_Resources> resource);
    void queueDownloadStarted(int id, qlonglong total);
    void queueProgress(int id, qlonglong received);
    void queueDownloadFinished(int id, int outcome);

    // After a failed download of `id`: when it may be tried again. Returns
    // the pause in the program's milliseconds (before the test scale).
    qint64 backOff(int id);
    // After a write error: pauses every download (see above).
    void pauseForDisk();
    bool isWaiting(int id) const;
    QSet<int> waitingIds() const;
    qint64 scaled(qint64 msec) const;
    // Gives up the pending insert task once its time is over.
    void checkInsertDeadline();

    bool hasPendingInsert();
    void releaseDownloader();
    // On the controller's thread as it ends.
    void stopOnOwnThread();

    // A downloader goes on its own (the transfer) thread, after its
    // transfer has returned.
    struct DeleteLater
    {
        void operator()(Downloader *downloader) const;
    };

    QSharedPointer<QThread> _thread;
    // The one thread every transfer runs on, in turn.
    QSharedPointer<QThread> _transferThread;
    // Lives on the controller's thread.
    QSharedPointer<QTimer> _pumpTimer;
    QSharedPointer<DownloadModel> _model;
    // Lives on the GUI thread and goes with the controller: what is posted
    // to it (model changes, choosing the next file) is dropped then.
    std::unique_ptr<QObject> _gui;
    std::unique_ptr<Downloader, DeleteLater> _downloader; // controller thread only
    QSharedPointer<MusicSizeFile> _sizeFile;
    const std::function<QString()> _downloadFolder;

    // Written by insertResource/insertTask on their callers' threads, read
    // by the pump: guarded by _pendingMutex.
    std::mutex _pendingMutex;
    QSharedPointer<stru_Resources> _pendingInsertResource;
    QSharedPointer<stru_Task> _pendingInsertTask;
    QList<QSharedPointer<stru_Resources>> _pendingInsertFiles;

    // When the pending insert task is given up: a steady-clock moment and,
    // when it has a time slot running, the slot's end. Under _pendingMutex.
    qint64 _insertDeadlineMs = 0;
    QDateTime _insertSlotEnd;

    // Controller thread only: the pump asked the GUI thread for the next
    // queue file and waits for the answer.
    bool _choosing = false;

    // Controller thread only: pauses after failures, by resource id, on
    // _steady's clock.
    struct Retry
    {
        int failures = 0;
        qint64 readyAtMs = 0;
    };
    QHash<int, Retry> _retries;
    qint64 _pausedUntilMs = 0; // the disk pause
    bool _diskEpisode = false; // told already; ends with a completed file
    QElapsedTimer _steady;
    std::atomic<double> _waitScale { 1.0 };

    // The last kPauseLogLength pauses chosen, in the program's milliseconds
    // (retryPauses).
    static constexpr int kPauseLogLength = 64;
    mutable std::mutex _pauseLogMutex;
    QVector<QPair<int, qint64>> _pauseLog;
};
