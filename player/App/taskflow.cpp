#include "taskflow.h"

#include "Util/durablefile.h"

#include "Settings/settings.h"
#include "TaskDocuments/deviceservices.h"
#include "TaskDocuments/insertservices.h"
#include "TaskDocuments/playtaskservices.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "TaskDocuments/taskqueryservices.h"
#include "Util/clock.h"
#include "Util/util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

TaskFlow::TaskFlow(Settings &settings, TaskQueryServices &queries, PlayTaskServices &tasks, InsertServices &inserts,
    DeviceServices &device, const QString &cacheDir, QObject *parent)
    : QObject(parent)
    , _settings(settings)
    , _queries(queries)
    , _tasks(tasks)
    , _inserts(inserts)
    , _device(device)
    , _cacheDir(cacheDir)
    , _parser(new TaskDocumentParser(tasks, device, cacheDir, this))
{
    // A document held back to its midnight comes back as a fresh result.
    connect(_parser, &TaskDocumentParser::documentDue, this, &TaskFlow::onRegister);
    _midnight.setSingleShot(true);
    _midnight.setTimerType(Qt::PreciseTimer);
    connect(&_midnight, &QTimer::timeout, this, [this] {
        checkDayChange();
        armMidnight();
    });
    _weekAheadTimer.setInterval(kWeekAheadSpacingMs);
    connect(&_weekAheadTimer, &QTimer::timeout, this, &TaskFlow::fetchNextDay);
}

void TaskFlow::setWeekAheadSpacing(int milliseconds)
{
    _weekAheadTimer.setInterval(milliseconds);
}

TaskFlow::~TaskFlow() = default;

void TaskFlow::start()
{
    // Damaged cache files are set aside and reported before anything reads
    // them; the query's answer replaces them later without a word otherwise.
    TaskCacheFile::checkFolder(_cacheDir);
    const QDate today = Clock::today();
    // Music first: a bound device with today's task document on disk plays it
    // now, and the answer to the first query takes over when it comes (a task
    // that comes again unchanged plays on). Waiting for the query would hold
    // the music for as long as the platform takes to fail: a moment with its
    // port closed, the read timeout while it hangs, longer while the name
    // lookup hangs. The restore counts as the day's restore after a failed
    // query.
    const StartDocument document = _settings.getRegistered() ? startDocument(today) : StartDocument::None;
    if (document != StartDocument::None) {
        qInfo() << "task document on disk in force until the platform answers";
        _offlineRestoredFor = today;
        if (document == StartDocument::Legacy)
            restoreOfflineTasks(TaskCacheFile::legacyPath(_cacheDir));
        else
            applyCachedDay(today);
        _cacheInForceUnanswered = true;
        emit cachedDocumentInForce();
        _parser->setLegacyDocumentAwaitsItsAnswer(document == StartDocument::Legacy);
    }
    _queries.postTaskQuery(today);
    armMidnight();
}

TaskFlow::StartDocument TaskFlow::startDocument(const QDate &today) const
{
    // The legacy document is written on every legacy answer, task_new.json on
    // every day document applied: the one written last tells the flow that
    // was in use.
    const QFileInfo legacy(TaskCacheFile::legacyPath(_cacheDir));
    const QFileInfo latest(TaskCacheFile::newPath(_cacheDir));
    if (legacy.exists() && (!latest.exists() || legacy.lastModified() > latest.lastModified()))
        return StartDocument::Legacy;
    if (QFileInfo::exists(TaskCacheFile::dayPath(_cacheDir, today)))
        return StartDocument::Today;
    if (latest.exists()) {
        const std::optional<QString> text = TaskCacheFile::read(latest.filePath());
        if (text && _parser->readNewDocument(text->toUtf8().constData(), QDate()).date == today)
            return StartDocument::Today;
    }
    // Only another day's: what a store hears on another day waits for the
    // platform's answer (or its failure, which then plays it).
    return StartDocument::None;
}

void TaskFlow::restoreCachedTasks(const QDate &today)
{
    _offlineRestoredFor = today;
    if (!applyCachedDay(today))
        restoreOfflineTasks(TaskCacheFile::legacyPath(_cacheDir));
}

void TaskFlow::armMidnight()
{
    // A little after midnight, so that a document held back to its midnight
    // (which comes at 00:00:00) is in force by then. Long waits are cut into
    // pieces a timer can hold; each wake-up checks the day again anyway.
    const QDateTime now = Clock::now();
    const QDateTime due = now.date().addDays(1).startOfDay().addSecs(2);
    _midnight.start(static_cast<int>(std::clamp<qint64>(now.msecsTo(due), 1000, 3600 * 1000)));
}

bool TaskFlow::parsePlayTask(const QString &taskJson)
{
    return _parser->parsePlayTask(taskJson.toUtf8().constData());
}

int TaskFlow::parseNewPlayTask(const QString &taskJson)
{
    return _parser->parseNewPlayTask(taskJson.toUtf8().constData());
}

QDate TaskFlow::currentDate() const
{
    return _parser->currentDate();
}

bool TaskFlow::newTaskInForce() const
{
    return _parser->newTaskInForce();
}

int TaskFlow::pendingDeferrals() const
{
    return _parser->pendingDeferrals();
}

void TaskFlow::onNoRegister()
{
    _awaitingDay = QDate();
    qInfo() << "device not registered, register page shown";
    _settings.setRegistered(false);
    emit showRegisterPage();
    _device.startBindingChannel();
    clearOfflineTask();
    // The document on disk played only until the platform answered, and the
    // answer is that the device belongs to no store (any more): its music
    // stops, as if the answer had come first.
    _parser->setLegacyDocumentAwaitsItsAnswer(false);
    if (_cacheInForceUnanswered) {
        _cacheInForceUnanswered = false;
        qInfo() << "task document on disk withdrawn: the device is not registered";
        _tasks.updateTask({}, true);
    }
}

void TaskFlow::registered()
{
    _cacheInForceUnanswered = false;
    emit leaveRegisterPage();
    _device.queryConfiguration();
    _settings.setRegistered(true);
    _device.startPushChannel();
}

void TaskFlow::onRegister(const QString &taskJson)
{
    registered();
    const int result = parseNewPlayTask(taskJson);
    if (result == TaskDocumentParser::kNoTask) {
        switchToLegacyFlow();
        return;
    }
    _parser->setLegacyDocumentAwaitsItsAnswer(false);
    if (result != TaskDocumentParser::kApplied)
        return;
    const QDate today = Clock::today();
    const QDate day = _parser->currentDate();
    // Every good day document is also kept under its date, the one held
    // back to its midnight too: if the next query fails, it is there.
    if (day.isValid())
        TaskCacheFile::write(TaskCacheFile::dayPath(_cacheDir, day), taskJson);
    if (day.isValid() && day > today)
        return; // held back to its midnight; task_new.json stays today's
    TaskCacheFile::write(TaskCacheFile::newPath(_cacheDir), taskJson);
    if (day != today)
        return;
    if (_awaitingDay.isValid()) {
        qInfo() << "task document of" << day << "applied";
        _awaitingDay = QDate();
    }
    if (_weekAheadFetchedOn != today || _weekAheadDue)
        startWeekAhead(today);
}

void TaskFlow::onRegisterErr()
{
    const QDate today = Clock::today();
    if (_settings.getRegistered() && _offlineRestoredFor != today && _parser->appliedDate() != today)
        restoreCachedTasks(today);
    // While the change of day is pending the status tick asks for today at
    // once each time; a queued query would only wait behind the delay table.
    if (_awaitingDay != today)
        _queries.postTaskQuery(today);
}

bool TaskFlow::applyCachedDay(const QDate &day)
{
    // The candidates: one file per cached day, and task_new.json, which
    // holds the last document applied, under the date it carries.
    QString path;
    QDate from;
    const QString dayFile = TaskCacheFile::dayPath(_cacheDir, day);
    if (QFileInfo::exists(dayFile)) {
        path = dayFile;
        from = day;
    } else {
        QList<std::pair<QDate, QString>> candidates;
        for (const QDate &cached : TaskCacheFile::cachedDays(_cacheDir))
            candidates.append({ cached, TaskCacheFile::dayPath(_cacheDir, cached) });
        const QString newCache = TaskCacheFile::newPath(_cacheDir);
        if (QFileInfo::exists(newCache)) {
            QDate date;
            if (const std::optional<QString> text = TaskCacheFile::read(newCache))
                date = _parser->readNewDocument(text->toUtf8().constData(), QDate()).date;
            candidates.append({ date, newCache });
        }
        if (candidates.isEmpty())
            return false;
        // The most recent day not after the one wanted; with none (the clock
        // went back), the nearest one after it. A document without a date
        // comes last.
        std::optional<std::pair<QDate, QString>> best;
        for (const auto &candidate : candidates) {
            const QDate date = candidate.first;
            if (!best) {
                best = candidate;
                continue;
            }
            const QDate held = best->first;
            const bool better = !held.isValid() ? date.isValid()
                : !date.isValid()               ? false
                : held > day                    ? date < held
                                                : date <= day && date > held;
            if (better)
                best = candidate;
        }
        path = best->second;
        from = best->first;
    }
    std::optional<QString> text = TaskCacheFile::read(path);
    if (!text)
        return false;
    if (from != day) {
        qWarning().noquote() << "no task document cached for" << day.toString(Qt::ISODate) << ", playing the one of"
                             << (from.isValid() ? from.toString(Qt::ISODate) : QStringLiteral("an unknown day"))
                             << "for it";
        // Moved to the day: the tasks take their date from the document.
        try {
            // A text nested too deep is left for the parser to refuse.
            const std::string utf8 = text->toStdString();
            nlohmann::json document = Util::jsonDepthAllowed(utf8) ? nlohmann::json::parse(utf8) : nlohmann::json();
            if (document.is_object()) {
                document["dateStr"] = day.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
                text = QString::fromStdString(document.dump());
            }
        } catch (const nlohmann::json::exception &) {
            // Left as it is: the parser reports it.
        }
    }
    emit leaveRegisterPage();
    parseNewPlayTask(*text);
    return true;
}

void TaskFlow::checkDayChange()
{
    const QDate today = Clock::today();
    const QDate applied = _parser->appliedDate();
    // An unbound device has nothing to wait for: the binding brings the
    // tasks.
    if (applied.isValid() && applied < today && _awaitingDay != today && _settings.getRegistered()) {
        qWarning().noquote() << "the task document in force is of" << applied.toString(Qt::ISODate) << ", today is"
                             << today.toString(Qt::ISODate);
        _awaitingDay = today;
        if (_offlineRestoredFor != today) {
            _offlineRestoredFor = today;
            applyCachedDay(today);
        }
    }
    if (_awaitingDay.isValid() && _awaitingDay != today)
        _awaitingDay = QDate(); // a later day; the check above decides anew
    if (_awaitingDay == today)
        _queries.restoreTaskQuery(today);
}

void TaskFlow::startWeekAhead(const QDate &today)
{
    _weekAheadFetchedOn = today;
    _weekAheadDue = false;
    _weekAheadPending.clear();
    for (int i = 1; i <= kDaysAhead; ++i)
        _weekAheadPending.append(today.addDays(i));
    // The days that are gone have no use any more; the one in force stays.
    TaskCacheFile::removeDaysBefore(_cacheDir, today);
    // Spread out, so that a store's devices do not ask for a week at once.
    _weekAheadTimer.start();
}

void TaskFlow::fetchNextDay()
{
    if (_weekAheadPending.isEmpty()) {
        _weekAheadTimer.stop();
        return;
    }
    _queries.fetchDay(_weekAheadPending.takeFirst());
    if (_weekAheadPending.isEmpty())
        _weekAheadTimer.stop();
}

void TaskFlow::onDayFetched(const QDate &date, const QString &taskJson)
{
    const QDate today = Clock::today();
    if (!date.isValid() || date <= today || date > today.addDays(kDaysAhead) || _parser->currentDate().isNull())
        return; // late, or the legacy flow took over meanwhile
    const QByteArray utf8 = taskJson.toUtf8();
    const TaskDocumentParser::NewDocument document = _parser->readNewDocument(utf8.constData(), date);
    if (document.result == TaskDocumentParser::kNoTask) {
        // Nothing planned that day (any more): an old copy must not play.
        QFile::remove(TaskCacheFile::dayPath(_cacheDir, date));
        qInfo() << "no task document for" << date;
        return;
    }
    if (document.result != TaskDocumentParser::kApplied)
        return;
    if (document.date.isValid() && document.date != date) {
        qWarning() << "task document for" << date << "is dated" << document.date << ", not kept";
        return;
    }
    if (!TaskCacheFile::write(TaskCacheFile::dayPath(_cacheDir, date), taskJson))
        return;
    qInfo() << "task document kept for" << date;
    // Its songs too, behind today's, so that an outage on that day finds
    // them on disk.
    for (const QSharedPointer<stru_Task> &task : document.tasks)
        _tasks.appendDownload(task);
}

void TaskFlow::onDayFetchFailed(const QDate &date)
{
    qInfo() << "task document for" << date << "not fetched";
}

void TaskFlow::onPushChannelConnected()
{
    _pushChannelConnected = true;
    if (_pushChannelLost) {
        _pushChannelLost = false;
        _askAfterReconnection = true;
    }
}

void TaskFlow::onPushChannelDisconnected()
{
    if (_pushChannelConnected)
        _pushChannelLost = true;
    _pushChannelConnected = false;
}

void TaskFlow::askAfterReconnection()
{
    // On the tick, and only while the channel is up: a gateway that closes
    // each connection at once (a clock far off makes its token wrong) would
    // otherwise have every answer restart the channel and ask again, without
    // end.
    if (!_askAfterReconnection || !_pushChannelConnected)
        return;
    _askAfterReconnection = false;
    // Whatever was pushed while the channel was down is lost; the document
    // is asked for once, so that its changes take effect now.
    qInfo() << "push channel back, asking for the tasks again";
    if (_legacyQuery)
        _queries.restoreLegacyQuery();
    else
        _queries.restoreTaskQuery(Clock::today());
}

void TaskFlow::onLegacyRegister(const QString &taskJson)
{
    _parser->setLegacyDocumentAwaitsItsAnswer(false);
    registered();
    if (parsePlayTask(taskJson))
        TaskCacheFile::write(TaskCacheFile::legacyPath(_cacheDir), taskJson);
}

void TaskFlow::onLegacyRegisterErr()
{
    _parser->setLegacyDocumentAwaitsItsAnswer(false);
    if (_settings.getRegistered())
        restoreOfflineTasks(TaskCacheFile::legacyPath(_cacheDir));
    // A result of a legacy query released meanwhile has nobody to ask again.
    if (_legacyQuery)
        _queries.postLegacyQuery();
}

void TaskFlow::restoreOfflineTasks(const QString &path)
{
    const std::optional<QString> text = TaskCacheFile::read(path);
    if (!text)
        return;
    emit leaveRegisterPage();
    _parser->parseCachedDocument(path, *text);
}

void TaskFlow::switchToLegacyFlow()
{
    // The days ahead are new-format documents; the legacy flow has none.
    _weekAheadPending.clear();
    _weekAheadTimer.stop();
    _parser->setCurrentDate(QDate());
    _legacyQuery = true;
    _queries.startLegacyQuery();
}

void TaskFlow::returnToNewFlow()
{
    _legacyQuery = false;
    _queries.releaseLegacyQuery();
    _queries.postTaskQuery(Clock::today());
}

void TaskFlow::restoreTasks()
{
    if (_legacyQuery)
        _queries.restoreLegacyQuery();
    _queries.restoreTaskQuery(Clock::today());
}

int TaskFlow::pushedDocument(const QString &taskJson)
{
    // A pushed day document may come with changes to the days ahead.
    _weekAheadDue = true;
    if (_parser->currentDate().isNull()) {
        returnToNewFlow();
        return TaskDocumentParser::kApplied;
    }
    const int result = parseNewPlayTask(taskJson);
    if (result == TaskDocumentParser::kApplied && _parser->currentDate() == Clock::today())
        startWeekAhead(Clock::today());
    else if (result == TaskDocumentParser::kNoTask)
        switchToLegacyFlow();
    return result;
}

QSharedPointer<stru_Task> TaskFlow::pushedInsertTask(const nlohmann::json &element) const
{
    return _parser->pushedInsertTask(element);
}

void TaskFlow::onInsertResource(int id, const QString &name)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->name = name;
    auto task = QSharedPointer<stru_Task>::create();
    task->name = QStringLiteral("插播");
    task->id = -1;
    task->resources.append(resource);
    _inserts.addInsertTask(task);
}

bool TaskFlow::rolloverDue(const QDateTime &now)
{
    return now.time().hour() == 23 && now.time().minute() >= 55;
}

QDate TaskFlow::rolloverQueryDate(bool haveQuery, const QDate &currentDate)
{
    const QDateTime now = Clock::now();
    if (!rolloverDue(now))
        return QDate();
    const QDate tomorrow = now.date().addDays(1);
    const bool isToday = currentDate == now.date();
    // The answer is held back to midnight and moves the document date to
    // tomorrow, which ends these queries for the evening.
    return haveQuery && isToday ? tomorrow : QDate();
}

void TaskFlow::statusTick()
{
    const QSharedPointer<stru_Task> task = _tasks.currentTask();
    _device.sendTaskInfo(task ? task->name : QString(), _tasks.currentMusicName(), task ? task->isNewTask : false,
        task ? task->taskTypeId : 0, task ? task->taskTypeName : QString());

    // The new-flow query exists for the whole run.
    const QDate date = rolloverQueryDate(true, _parser->currentDate());
    if (date.isValid()) {
        // Asked at every status tick until the answer comes: said once.
        if (_rolloverAsked != date) {
            _rolloverAsked = date;
            qInfo() << "TaskTimeList time:" << Clock::now();
            qInfo() << "_pGetTaskTimeList.isNull():" << false << "_currentDate == QDate::currentDate():" << true
                    << "restore date:" << date;
        }
        _queries.restoreTaskQuery(date);
    } else {
        checkDayChange();
    }
    askAfterReconnection();
}

void TaskFlow::clearCache()
{
    const bool needClear = _settings.getNeedClear();
    _settings.setNeedClear(false);
    const QString folder = _settings.getDownloadFilePath();
    // An empty setting would name the working directory, the program's own.
    if (!needClear || folder.isEmpty() || !QDir(folder).exists())
        return;
    qInfo() << "remove dir " << folder;
    // Staff may have chosen a folder that holds their own files too (a
    // drive, their music): only the songs the player fetched go.
    Util::removeResourceFiles(folder);
}

std::optional<QSet<int>> TaskFlow::protectedResourceIds() const
{
    return _parser->protectedResourceIds();
}

void TaskFlow::clearOfflineTask()
{
    if (!DurableFile::remove(TaskCacheFile::newPath(_cacheDir)))
        qWarning() << "remove task_new.json failed";
    if (!DurableFile::remove(TaskCacheFile::legacyPath(_cacheDir)))
        qWarning() << "remove task.json failed";
    // The days ahead belong to the store the device was bound to.
    TaskCacheFile::removeDaysBefore(_cacheDir, QDate());
}
