#pragma once

#include "PlayContorller/stru_task.h"
#include "downloadmodel.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <functional>
#include <mutex>

// sigInsertTask travels queued to receivers on other threads.
Q_DECLARE_METATYPE(QSharedPointer<stru_Task>)

class Downloader;
class MusicSizeFile;
class QThread;
class QTimer;
class ThreadHandOver;

// Keeps the music folder complete: queues the missing or incomplete files of
// every task, fetches them one at a time, and fetches pushed insert material
// ahead of the queue, announcing it once its files are on disk.
//
// Threads: the controller lives on its own thread, where the scans, the pump
// and the download handlers run. It must be constructed on the GUI thread,
// where its model and pump timer live; the model is changed only there (the
// controller hands every change over, in order). append, insertResource,
// insertTask, getMusicSize and setMusicSize may be called from any thread.
// sigInsertResource and sigInsertTask are emitted on the thread that calls
// insertResource/insertTask when the files are complete already, otherwise
// on the controller's thread.
class DownloadContorller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadContorller)

public:
    // The controller the application made; null before it and after.
    static DownloadContorller *instance();

    // instance() keeps music.ini in the application directory and fetches
    // into the download folder of Settings; tests pass their own.
    DownloadContorller(const QString &sizeFilePath, std::function<QString()> downloadFolder);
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

    int getMusicSize(int id);
    void setMusicSize(int id, int size);

    // Test seam: the pump's period (1000 ms in the program).
    void setPumpInterval(int msec);

signals:
    void sigInsertResource(int id, QString name);
    void sigInsertTask(QSharedPointer<stru_Task> task);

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
    void insertFileFinished(const QSharedPointer<stru_Resources> &resource);
    void insertResourceFinished(const QSharedPointer<stru_Resources> &resource);
    void queueDownloadStarted(int id, qlonglong total);
    void queueProgress(int id, qlonglong received);
    void queueDownloadFinished(int id);

    // Runs fn on the GUI thread (for the model) / on the controller's
    // thread, each after everything posted there before.
    void postToGui(std::function<void()> fn);
    void postToWorker(std::function<void()> fn);
    bool hasPendingInsert();

    QSharedPointer<QThread> _thread;
    QSharedPointer<QTimer> _pumpTimer;
    QSharedPointer<DownloadModel> _model;
    QSharedPointer<Downloader> _downloader; // controller thread only
    QSharedPointer<MusicSizeFile> _sizeFile;
    const std::function<QString()> _downloadFolder;

    // Written by insertResource/insertTask on their callers' threads, read
    // by the pump: guarded by _pendingMutex.
    std::mutex _pendingMutex;
    QSharedPointer<stru_Resources> _pendingInsertResource;
    QSharedPointer<stru_Task> _pendingInsertTask;
    QList<QSharedPointer<stru_Resources>> _pendingInsertFiles;

    // Controller thread only: the pump asked the GUI thread for the next
    // queue file and waits for the answer.
    bool _choosing = false;

    QSharedPointer<ThreadHandOver> _guiHandOver;
    QSharedPointer<ThreadHandOver> _workerHandOver;
};
