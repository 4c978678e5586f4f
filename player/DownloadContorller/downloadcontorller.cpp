#include "downloadcontorller.h"

#include "Downloader/downloader.h"
#include "PlayContorller/threadhandover.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/ownedinstance.h"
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

DownloadContorller::DownloadContorller(const QString &sizeFilePath, std::function<QString()> downloadFolder)
    : _thread(QSharedPointer<QThread>::create())
    , _pumpTimer(QSharedPointer<QTimer>::create())
    , _model(QSharedPointer<DownloadModel>::create())
    , _sizeFile(QSharedPointer<MusicSizeFile>::create(sizeFilePath))
    , _downloadFolder(std::move(downloadFolder))
    , _guiHandOver(QSharedPointer<ThreadHandOver>::create())
    , _workerHandOver(QSharedPointer<ThreadHandOver>::create())
{
    qRegisterMetaType<QSharedPointer<stru_Task>>("QSharedPointer<stru_Task>");
    moveToThread(_thread.data());
    _workerHandOver->moveToThread(_thread.data());
    // The timer stays on the constructing (GUI) thread; its timeout is
    // queued to the pump on the controller's thread.
    _pumpTimer->setInterval(1000);
    _pumpTimer->setSingleShot(false);
    connect(_pumpTimer.data(), &QTimer::timeout, this, &DownloadContorller::checkDownload);
    connect(
        _thread.data(), &QThread::finished, this, [this] { TsanAnnotations::release(this); }, Qt::DirectConnection);
    _thread->start(QThread::InheritPriority);
}

DownloadContorller::~DownloadContorller()
{
    QTimer *timer = _pumpTimer.data();
    if (timer->thread() == QThread::currentThread() || !timer->thread()->isRunning())
        timer->stop();
    else
        QMetaObject::invokeMethod(
            timer, [timer] { timer->stop(); }, Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
    TsanAnnotations::acquire(this);
    // The controller's thread has ended: nothing else touches these now. A
    // transfer still running is cancelled by the downloader's destructor.
    _downloader.reset();
    _workerHandOver.reset();
}

void DownloadContorller::start()
{
    QTimer *timer = _pumpTimer.data();
    QMetaObject::invokeMethod(timer, [timer] {
        if (!timer->isActive())
            timer->start();
    });
}

void DownloadContorller::setPumpInterval(int msec)
{
    QTimer *timer = _pumpTimer.data();
    QMetaObject::invokeMethod(timer, [timer, msec] { timer->setInterval(msec); });
}

int DownloadContorller::getMusicSize(int id)
{
    return _sizeFile->getMusicSize(id);
}

void DownloadContorller::setMusicSize(int id, int size)
{
    _sizeFile->setMusicSize(id, size);
}

void DownloadContorller::postToGui(std::function<void()> fn)
{
    _guiHandOver->post(std::move(fn));
}

void DownloadContorller::postToWorker(std::function<void()> fn)
{
    _workerHandOver->post(std::move(fn));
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
    postToWorker([this, task] { scan(task); });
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
            QSharedPointer<DownloadModel> model = _model;
            postToGui([model, item] { model->append(item); });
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
    QSharedPointer<DownloadModel> model = _model;
    postToGui([this, model] {
        const QSharedPointer<DownloadItem> item = model->itemAt(0);
        const QSharedPointer<stru_Resources> resource = item ? item->resource : QSharedPointer<stru_Resources>();
        postToWorker([this, resource] { startQueueDownload(resource); });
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
    _downloader = QSharedPointer<Downloader>::create(_downloadFolder(), resource->url, resource->id, _sizeFile);
    Downloader *downloader = _downloader.data();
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

void DownloadContorller::insertFileFinished(const QSharedPointer<stru_Resources> &resource)
{
    _downloader.reset();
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

void DownloadContorller::insertResourceFinished(const QSharedPointer<stru_Resources> &resource)
{
    _downloader.reset();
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
    QSharedPointer<DownloadModel> model = _model;
    postToGui([model, id, total, now] {
        const int row = model->rowOfResource(id);
        if (row < 0)
            return;
        model->setData(model->index(row, 0), now, DownloadModel::StartedRole);
        model->setData(model->index(row, 0), total, DownloadModel::TotalRole);
    });
}

void DownloadContorller::queueProgress(int id, qlonglong received)
{
    QSharedPointer<DownloadModel> model = _model;
    postToGui([model, id, received] {
        const int row = model->rowOfResource(id);
        if (row >= 0)
            model->setData(model->index(row, 0), received, DownloadModel::ReceivedRole);
    });
}

void DownloadContorller::queueDownloadFinished(int id)
{
    QSharedPointer<DownloadModel> model = _model;
    postToGui([model, id] {
        const int row = model->rowOfResource(id);
        if (row >= 0)
            model->removeRows(row, 1);
    });
    _downloader.reset();
}
