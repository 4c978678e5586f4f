#include "downloadcontorller.h"

#include "Downloader/downloader.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/ownedinstance.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "musicsizefile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

DownloadContorller *DownloadContorller::instance()
{
    return OwnedInstance<DownloadContorller>::get();
}

void DownloadContorller::DeleteLater::operator()(Downloader *downloader) const
{
    // The destructor acquires: Qt's event queue carries the edge unseen.
    TsanAnnotations::release(downloader);
    downloader->deleteLater();
}

DownloadContorller::DownloadContorller(
    const QString &sizeFilePath, std::function<QString()> downloadFolder, std::function<int()> currentTaskId)
    : _thread(QSharedPointer<QThread>::create())
    , _transferThread(QSharedPointer<QThread>::create())
    , _pumpTimer(QSharedPointer<QTimer>::create())
    , _model(QSharedPointer<DownloadModel>::create(std::move(currentTaskId)))
    , _gui(std::make_unique<QObject>())
    , _sizeFile(QSharedPointer<MusicSizeFile>::create(sizeFilePath))
    , _downloadFolder(std::move(downloadFolder))
{
    qRegisterMetaType<QSharedPointer<stru_Task>>("QSharedPointer<stru_Task>");
    moveToThread(_thread.data());
    // The pump ticks on the controller's thread, so it is started, stopped
    // and destroyed there, and a busy GUI never delays it.
    _pumpTimer->moveToThread(_thread.data());
    _pumpTimer->setInterval(1000);
    _pumpTimer->setSingleShot(false);
    connect(_pumpTimer.data(), &QTimer::timeout, this, &DownloadContorller::checkDownload);
    // Direct: runs on each thread as it ends, after its event loop; the
    // annotations state the joins, which happen inside Qt.
    connect(
        _thread.data(), &QThread::finished, this, [this] { stopOnOwnThread(); }, Qt::DirectConnection);
    QThread *transferThread = _transferThread.data();
    connect(
        transferThread, &QThread::finished, this, [transferThread] { TsanAnnotations::release(transferThread); },
        Qt::DirectConnection);
    _transferThread->start(QThread::InheritPriority);
    _thread->start(QThread::InheritPriority);
}

DownloadContorller::~DownloadContorller()
{
    // Events still queued for the controller (scans, pumps, download
    // handlers) are dropped; stopOnOwnThread() winds down the rest.
    _thread->quit();
    _thread->wait();
    TsanAnnotations::acquire(this);
}

void DownloadContorller::stopOnOwnThread()
{
    _pumpTimer->stop();
    // Cut at its next chunk: what arrived stays on disk, and the next
    // attempt resumes from it.
    if (_downloader)
        _downloader->stop();
    _transferThread->quit();
    _transferThread->wait();
    TsanAnnotations::acquire(_transferThread.data());
    // Its thread has ended (and deleted the downloaders released before).
    delete _downloader.release();
    TsanAnnotations::release(this);
}

void DownloadContorller::start()
{
    QTimer *timer = _pumpTimer.data();
    postTo(timer, [timer] {
        if (!timer->isActive())
            timer->start();
    });
}

void DownloadContorller::setPumpInterval(int msec)
{
    QTimer *timer = _pumpTimer.data();
    postTo(timer, [timer, msec] { timer->setInterval(msec); });
}

int DownloadContorller::getMusicSize(int id)
{
    return _sizeFile->getMusicSize(id);
}

void DownloadContorller::setMusicSize(int id, int size)
{
    _sizeFile->setMusicSize(id, size);
}

void DownloadContorller::releaseDownloader()
{
    // Deleted on the transfer thread once its transfer has returned (it may
    // still be unwinding from emitting finished()).
    _downloader.reset();
}

QString DownloadContorller::filePath(int id) const
{
    return _downloadFolder() + QLatin1Char('/') + QString::number(id);
}

bool DownloadContorller::checkFile(const QSharedPointer<stru_Resources> &resource)
{
    const QString path = filePath(resource->id);
    {
        // A missing file is created empty, so it is there to be resumed.
        QFile file(path);
        file.open(QIODevice::ReadWrite);
    }
    const qint64 size = QFileInfo(path).size();
    const qint64 expected = getMusicSize(resource->id);
    if (size == expected && size != 0)
        return true;
    if (size > expected) {
        qWarning().noquote() << QStringLiteral("id:%1,file size:%2,size:%3").arg(resource->id).arg(size).arg(expected);
        QFile::remove(path);
    }
    return false;
}

void DownloadContorller::append(QSharedPointer<stru_Task> task)
{
    if (!task)
        return;
    postTo(this, [this, task] { scan(task); });
}

void DownloadContorller::scan(const QSharedPointer<stru_Task> &task)
{
    for (const auto &list : { task->resources, task->loopResources }) {
        for (const QSharedPointer<stru_Resources> &resource : list) {
            if (!resource || checkFile(resource))
                continue;
            auto item = QSharedPointer<DownloadItem>::create();
            item->taskId = task->id;
            item->resource = resource;
            postTo(_gui.get(), [this, item] { _model->append(item); });
        }
    }
}

void DownloadContorller::insertResource(QSharedPointer<stru_Resources> resource)
{
    if (!resource)
        return;
    if (checkFile(resource)) {
        emit sigInsertResource(resource->id, resource->name);
        return;
    }
    std::lock_guard<std::mutex> lock(_pendingMutex);
    _pendingInsertResource = resource;
}

void DownloadContorller::insertTask(QSharedPointer<stru_Task> task)
{
    if (!task)
        return;
    // The insert list plays during the insert task too, so its files are
    // fetched with the playlist.
    QList<QSharedPointer<stru_Resources>> missing;
    for (const auto &list : { task->resources, task->loopResources }) {
        for (const QSharedPointer<stru_Resources> &resource : list) {
            if (resource && !checkFile(resource))
                missing.append(resource);
        }
    }
    bool announceNow = false;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        _pendingInsertFiles.append(missing);
        announceNow = _pendingInsertFiles.isEmpty();
        // A newer insert task replaces a waiting one, whose announcement is
        // dropped; its remaining files are still fetched first.
        if (!announceNow)
            _pendingInsertTask = task;
    }
    if (announceNow)
        emit sigInsertTask(task);
}

QSet<int> DownloadContorller::pendingInsertResourceIds()
{
    QSet<int> ids;
    std::lock_guard<std::mutex> lock(_pendingMutex);
    if (_pendingInsertResource)
        ids.insert(_pendingInsertResource->id);
    if (_pendingInsertTask) {
        for (const auto &list : { _pendingInsertTask->resources, _pendingInsertTask->loopResources }) {
            for (const QSharedPointer<stru_Resources> &resource : list) {
                if (resource)
                    ids.insert(resource->id);
            }
        }
    }
    for (const QSharedPointer<stru_Resources> &resource : qAsConst(_pendingInsertFiles)) {
        if (resource)
            ids.insert(resource->id);
    }
    return ids;
}

bool DownloadContorller::hasPendingInsert()
{
    std::lock_guard<std::mutex> lock(_pendingMutex);
    return (_pendingInsertTask && !_pendingInsertFiles.isEmpty()) || _pendingInsertResource;
}

void DownloadContorller::checkDownload()
{
    if (_downloader || _choosing)
        return;
    QSharedPointer<stru_Resources> next;
    Fetch fetch = Fetch::Queue;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        if (_model->queuedCount() == 0 && !_pendingInsertResource && !_pendingInsertTask)
            return;
        if (_pendingInsertTask && !_pendingInsertFiles.isEmpty()) {
            next = _pendingInsertFiles.first();
            fetch = Fetch::InsertFile;
        } else if (_pendingInsertResource) {
            next = _pendingInsertResource;
            fetch = Fetch::InsertResource;
        }
    }
    if (next) {
        startDownload(next, fetch);
        return;
    }
    // The queue belongs to the GUI thread: it chooses the next file (the
    // playing task's first) and hands the answer back.
    _choosing = true;
    postTo(_gui.get(), [this] {
        const QSharedPointer<DownloadItem> item = _model->itemAt(0);
        const QSharedPointer<stru_Resources> resource = item ? item->resource : QSharedPointer<stru_Resources>();
        postTo(this, [this, resource] { startQueueDownload(resource); });
    });
}

void DownloadContorller::startQueueDownload(const QSharedPointer<stru_Resources> &resource)
{
    _choosing = false;
    // Insert material that arrived meanwhile goes first; the row stays.
    if (!resource || _downloader || hasPendingInsert())
        return;
    startDownload(resource, Fetch::Queue);
}

void DownloadContorller::startDownload(const QSharedPointer<stru_Resources> &resource, Fetch fetch)
{
    _downloader.reset(
        new Downloader(_transferThread.data(), _downloadFolder(), resource->url, resource->id, _sizeFile));
    Downloader *downloader = _downloader.get();
    const int id = resource->id;
    switch (fetch) {
    case Fetch::InsertFile:
        connect(downloader, &Downloader::finished, this, [this, resource] { insertFileFinished(resource); });
        break;
    case Fetch::InsertResource:
        connect(downloader, &Downloader::finished, this, [this, resource] { insertResourceFinished(resource); });
        break;
    case Fetch::Queue:
        connect(downloader, &Downloader::startDownload, this,
            [this, id](qlonglong total) { queueDownloadStarted(id, total); });
        connect(
            downloader, &Downloader::progress, this, [this, id](qlonglong received) { queueProgress(id, received); });
        connect(downloader, &Downloader::finished, this, [this, id] { queueDownloadFinished(id); });
        break;
    }
    downloader->start();
}

void DownloadContorller::insertFileFinished(QSharedPointer<stru_Resources> resource)
{
    releaseDownloader();
    QSharedPointer<stru_Task> task;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        _pendingInsertFiles.removeOne(resource);
        if (_pendingInsertFiles.isEmpty()) {
            task = _pendingInsertTask;
            _pendingInsertTask.reset();
        }
    }
    if (!task)
        return;
    // Announced only with every file on disk: a failed fetch would otherwise
    // be played (and reported) as if it had arrived.
    bool complete = true;
    for (const auto &list : { task->resources, task->loopResources }) {
        for (const QSharedPointer<stru_Resources> &file : list) {
            if (file && !checkFile(file))
                complete = false;
        }
    }
    if (complete)
        emit sigInsertTask(task);
    else
        qWarning() << "insert task download failed,taskId:" << task->id;
}

void DownloadContorller::insertResourceFinished(QSharedPointer<stru_Resources> resource)
{
    releaseDownloader();
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Replaced while it was being fetched: the newer one is fetched next
        // and this one is not announced.
        if (_pendingInsertResource != resource)
            return;
        _pendingInsertResource.reset();
    }
    if (checkFile(resource))
        emit sigInsertResource(resource->id, resource->name);
    else
        qWarning() << "insert resource download failed,id:" << resource->id;
}

void DownloadContorller::queueDownloadStarted(int id, qlonglong total)
{
    const QDateTime now = Clock::now();
    postTo(_gui.get(), [this, id, total, now] {
        const int row = _model->rowOfResource(id);
        if (row < 0)
            return;
        _model->setData(_model->index(row, 0), now, DownloadModel::StartedRole);
        _model->setData(_model->index(row, 0), total, DownloadModel::TotalRole);
    });
}

void DownloadContorller::queueProgress(int id, qlonglong received)
{
    postTo(_gui.get(), [this, id, received] {
        const int row = _model->rowOfResource(id);
        if (row >= 0)
            _model->setData(_model->index(row, 0), received, DownloadModel::ReceivedRole);
    });
}

void DownloadContorller::queueDownloadFinished(int id)
{
    postTo(_gui.get(), [this, id] {
        const int row = _model->rowOfResource(id);
        if (row >= 0)
            _model->removeRows(row, 1);
    });
    releaseDownloader();
}
