#include "downloadcontorller.h"

#include "Downloader/downloader.h"
#include "PlayContorller/tasktimeslot.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "Util/util.h"
#include "musicsizefile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {
constexpr qint64 kFirstRetryMs = 30 * 1000;
constexpr qint64 kLastRetryMs = 15 * 60 * 1000;
constexpr qint64 kDiskPauseMs = 60 * 1000;
constexpr qint64 kInsertWaitMs = 30 * 60 * 1000;
} // namespace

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
    qRegisterMetaType<ToolTipStatus::Status>("ToolTipStatus::Status");
    _steady.start();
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
    Util::prepareCrashHandler(_transferThread.data());
    Util::prepareCrashHandler(_thread.data());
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

void DownloadContorller::setWaitScale(double scale)
{
    _waitScale = scale;
}

qint64 DownloadContorller::scaled(qint64 msec) const
{
    return static_cast<qint64>(msec * _waitScale.load());
}

bool DownloadContorller::isPlayable(int resourceId) const
{
    const qint64 expected = _sizeFile->getMusicSize(resourceId);
    const qint64 size = QFileInfo(filePath(resourceId)).size();
    return expected > 0 ? size == expected : size > 0;
}

qint64 DownloadContorller::getMusicSize(int id)
{
    return _sizeFile->getMusicSize(id);
}

void DownloadContorller::setMusicSize(int id, qint64 size)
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
    // Not deleted here: a size record can be lost or wrong (music.ini torn
    // or gone), and offline nothing could be fetched again. The download
    // asks the server from this size on and learns whether the file is
    // whole (416 with its length), a part (206) or not the server's file at
    // all (rewritten).
    if (size > expected)
        qWarning().noquote() << QStringLiteral("id:%1,file size:%2,size:%3").arg(resource->id).arg(size).arg(expected);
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
        if (!announceNow) {
            _pendingInsertTask = task;
            _insertDeadlineMs = _steady.elapsed() + scaled(kInsertWaitMs);
            _insertSlotEnd = QDateTime();
            const QDateTime now = Clock::now();
            for (const QSharedPointer<TaskTimeSlot> &slot : task->timeSlots) {
                if (slot && slot->start.isValid() && slot->end.isValid() && slot->start <= now.time()
                    && now.time() <= slot->end)
                    _insertSlotEnd = QDateTime(now.date(), slot->end);
            }
        }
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

QSet<int> DownloadContorller::keepQueuedOf(const QSet<int> &named)
{
    const QSet<int> wanted = named + pendingInsertResourceIds();
    QList<int> dropped;
    for (int row = _model->rowCount() - 1; row >= 0; --row) {
        const QSharedPointer<DownloadItem> item = _model->itemAt(row);
        if (!item || wanted.contains(item->resource->id))
            continue;
        qInfo() << "download dropped, no task, cached document or insert names it any more,id:" << item->resource->id
                << "taskId:" << item->taskId << "received bytes:" << item->received;
        dropped.append(item->resource->id);
        _model->removeRows(row, 1);
    }
    if (!dropped.isEmpty()) {
        // A file queued again later starts without the pause of its old
        // failures, and the table of pauses stays as small as the queue.
        postTo(this, [this, dropped] {
            for (const int id : dropped)
                _retries.remove(id);
        });
    }
    return _model->resourceIds();
}

bool DownloadContorller::hasPendingInsert()
{
    std::lock_guard<std::mutex> lock(_pendingMutex);
    if (_pendingInsertResource)
        return true;
    if (!_pendingInsertTask)
        return false;
    return std::any_of(_pendingInsertFiles.cbegin(), _pendingInsertFiles.cend(),
        [this](const QSharedPointer<stru_Resources> &file) { return !isWaiting(file->id); });
}

bool DownloadContorller::isWaiting(int id) const
{
    const auto retry = _retries.constFind(id);
    return retry != _retries.cend() && retry->readyAtMs > _steady.elapsed();
}

QSet<int> DownloadContorller::waitingIds() const
{
    QSet<int> ids;
    const qint64 now = _steady.elapsed();
    for (auto retry = _retries.cbegin(); retry != _retries.cend(); ++retry) {
        if (retry->readyAtMs > now)
            ids.insert(retry.key());
    }
    return ids;
}

QList<qint64> DownloadContorller::retryPauses(int resourceId) const
{
    std::lock_guard<std::mutex> lock(_pauseLogMutex);
    QList<qint64> pauses;
    for (const auto &pause : _pauseLog) {
        if (pause.first == resourceId)
            pauses << pause.second;
    }
    return pauses;
}

qint64 DownloadContorller::backOff(int id)
{
    Retry &retry = _retries[id];
    const int doublings = std::min(retry.failures, 16);
    ++retry.failures;
    const qint64 full = std::min(kFirstRetryMs << doublings, kLastRetryMs);
    // Up to a fifth shorter: still longer than the pause before it.
    const qint64 pause
        = full - static_cast<qint64>(QRandomGenerator::global()->bounded(static_cast<quint32>(full / 5 + 1)));
    retry.readyAtMs = _steady.elapsed() + scaled(pause);
    {
        std::lock_guard<std::mutex> lock(_pauseLogMutex);
        _pauseLog.append(qMakePair(id, pause));
        // A store PC runs for months and a dead link fails all day: only
        // the recent pauses are kept.
        if (_pauseLog.size() > kPauseLogLength)
            _pauseLog.removeFirst();
    }
    qInfo() << "download failed, tried again in ms:" << pause << "id:" << id << "failures:" << retry.failures;
    return pause;
}

void DownloadContorller::pauseForDisk()
{
    _pausedUntilMs = _steady.elapsed() + scaled(kDiskPauseMs);
    if (_diskEpisode)
        return;
    _diskEpisode = true;
    const QString folder = _downloadFolder();
    QStorageInfo storage(folder);
    qWarning().noquote() << "write to music folder failed, downloads paused,folder:" << Util::logSafe(folder)
                         << "free bytes:" << storage.bytesAvailable();
    emit sigMessage(tr("磁盘空间不足，歌曲下载已暂停，请清理磁盘空间"), ToolTipStatus::Fail);
}

void DownloadContorller::checkInsertDeadline()
{
    QSharedPointer<stru_Task> lost;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        if (!_pendingInsertTask)
            return;
        const bool over
            = _steady.elapsed() >= _insertDeadlineMs || (_insertSlotEnd.isValid() && Clock::now() > _insertSlotEnd);
        if (!over)
            return;
        lost = _pendingInsertTask;
        _pendingInsertTask.reset();
        for (const auto &list : { lost->resources, lost->loopResources }) {
            for (const QSharedPointer<stru_Resources> &file : list)
                _pendingInsertFiles.removeAll(file);
        }
    }
    qWarning() << "insert task files did not arrive, reported,taskId:" << lost->id;
    emit sigInsertTaskFailed(lost, QStringLiteral("打开歌曲文件失败"));
}

void DownloadContorller::checkDownload()
{
    checkInsertDeadline();
    if (_downloader || _choosing || _steady.elapsed() < _pausedUntilMs)
        return;
    QSharedPointer<stru_Resources> next;
    Fetch fetch = Fetch::Queue;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        if (_model->queuedCount() == 0 && !_pendingInsertResource && !_pendingInsertTask)
            return;
        if (_pendingInsertTask) {
            for (const QSharedPointer<stru_Resources> &file : qAsConst(_pendingInsertFiles)) {
                if (!isWaiting(file->id)) {
                    next = file;
                    fetch = Fetch::InsertFile;
                    break;
                }
            }
        }
        if (!next && _pendingInsertResource) {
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
    const QSet<int> waiting = waitingIds();
    postTo(_gui.get(), [this, waiting] {
        const QSharedPointer<DownloadItem> item = _model->nextItem(waiting);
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
        connect(downloader, &Downloader::finished, this, [this, resource, downloader] {
            const Downloader::Outcome outcome = downloader->outcome();
            if (outcome == Downloader::Outcome::WriteFailed)
                pauseForDisk();
            else if (outcome == Downloader::Outcome::Failed)
                backOff(resource->id);
            else {
                _retries.remove(resource->id);
                _diskEpisode = false;
            }
            insertFileFinished(resource);
        });
        break;
    case Fetch::InsertResource:
        connect(downloader, &Downloader::finished, this, [this, resource] { insertResourceFinished(resource); });
        break;
    case Fetch::Queue:
        connect(downloader, &Downloader::startDownload, this,
            [this, id](qlonglong total) { queueDownloadStarted(id, total); });
        connect(
            downloader, &Downloader::progress, this, [this, id](qlonglong received) { queueProgress(id, received); });
        connect(downloader, &Downloader::finished, this,
            [this, id, downloader] { queueDownloadFinished(id, static_cast<int>(downloader->outcome())); });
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
        // A file that did not arrive stays, to be tried again after its
        // pause, until the insert task's time is over.
        if (checkFile(resource))
            _pendingInsertFiles.removeAll(resource);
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
        _model->setData(_model->index(row, 0), QDateTime(), DownloadModel::RetryAtRole);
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

void DownloadContorller::queueDownloadFinished(int id, int outcome)
{
    releaseDownloader();
    QDateTime retryAt;
    switch (static_cast<Downloader::Outcome>(outcome)) {
    case Downloader::Outcome::Complete:
        _retries.remove(id);
        _diskEpisode = false;
        postTo(_gui.get(), [this, id] {
            const int row = _model->rowOfResource(id);
            if (row >= 0)
                _model->removeRows(row, 1);
        });
        emit sigFileComplete(id);
        return;
    case Downloader::Outcome::Failed:
        retryAt = Clock::now().addMSecs(scaled(backOff(id)));
        break;
    case Downloader::Outcome::WriteFailed:
        pauseForDisk();
        retryAt = Clock::now().addMSecs(_pausedUntilMs - _steady.elapsed());
        break;
    }
    // The row stays while it waits: only a successful attempt takes it
    // away, so the file is fetched without waiting for the next document.
    postTo(_gui.get(), [this, id, retryAt] {
        const int row = _model->rowOfResource(id);
        if (row >= 0)
            _model->setData(_model->index(row, 0), retryAt, DownloadModel::RetryAtRole);
    });
}
