// The application's task flow against fake services: which task document
// format is in force, the cached document while the platform is unreachable,
// the evening query for tomorrow, and what each pushed message does. No
// widgets, no sockets: every call leaves through the services interfaces and is recorded.
#include "App/pushdispatcher.h"
#include "App/taskflow.h"
#include "Settings/settings.h"
#include "TaskDocuments/taskcachefile.h"
#include "Util/clock.h"
#include "fakeservices.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>
#include <utime.h>

namespace {
QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(TONVALE_SOURCE_DIR "/tests/TaskDocuments/fixtures/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

QString withoutTasks()
{
    nlohmann::json document = nlohmann::json::parse(fixture("new.json").toStdString());
    document["tonvaleTaskTimeDtoList"] = nlohmann::json::array();
    return QString::fromStdString(document.dump());
}

// The fixture's new document for another day, its first task renamed so that
// the day can be told from what is handed on.
QString dayDocument(const QDate &day, const QString &firstTask)
{
    nlohmann::json document = nlohmann::json::parse(fixture("new.json").toStdString());
    document["dateStr"] = day.toString(Qt::ISODate).toStdString();
    document["tonvaleTaskTimeDtoList"][0]["taskNames"] = firstTask.toStdString();
    return QString::fromStdString(document.dump());
}

QString push(const QString &type, const QString &msg)
{
    return QString::fromStdString(
        nlohmann::json { { "msgType", type.toStdString() }, { "msg", msg.toStdString() } }.dump());
}

// A new document for day whose tasks name the one resource id (in the
// insert-play list of the first task).
QString newDocumentNaming(const QDate &day, int id)
{
    nlohmann::json document = nlohmann::json::parse(fixture("new.json").toStdString());
    document["dateStr"] = day.toString(Qt::ISODate).toStdString();
    for (auto &task : document["tonvaleTaskTimeDtoList"]) {
        task["loopResourceDtoList"] = nlohmann::json::array();
        task["taskResourceDtoList"] = nlohmann::json::array();
    }
    document["tonvaleTaskTimeDtoList"][0]["loopResourceDtoList"].push_back(
        { { "resourceId", id }, { "resourcesName", "song" }, { "resourcesUrl", "http://127.0.0.1/song" } });
    return QString::fromStdString(document.dump());
}

// A legacy document whose one task names the one resource id.
QString legacyDocumentNaming(int id)
{
    const nlohmann::json document { { "taskList",
        { { { "playtaskInfo",
                { { "id", 71 }, { "playtask_name", "p" }, { "is_close", 0 }, { "is_random", 0 }, { "is_loop", 0 },
                    { "play_effect", 0 }, { "mission_cycle", "1,2,3,4,5,6,7" }, { "start_date", "2024-01-01" },
                    { "end_date", "2099-01-01" } } },
            { "resources",
                { { { "resource_id", id }, { "resources_name", "song" },
                    { "resources_url", "http://127.0.0.1/song" } } } } } } } };
    return QString::fromStdString(document.dump());
}

// A file whose modification (and last-read) time lies days before "now".
void createFileAged(const QString &path, const QDateTime &now, int days)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    struct utimbuf times;
    times.actime = now.addDays(-days).toSecsSinceEpoch();
    times.modtime = times.actime;
    QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
}

// The day of the fixtures' new document.
const QDate kDay(2024, 5, 10);

} // namespace

class TestTaskFlow : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<FakeServices> _services;
    std::unique_ptr<TaskFlow> _flow;
    std::unique_ptr<PushDispatcher> _dispatcher;

    QString cache(const char *name) const { return _dir->filePath(QLatin1String(name)); }

    void writeCache(const char *name, const QByteArray &text)
    {
        QVERIFY(TaskCacheFile::write(cache(name), QString::fromUtf8(text)));
    }

private slots:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        _settings = std::make_unique<Settings>(_dir->filePath("system.ini"),
            QSharedPointer<QSettings>::create(_dir->filePath("device.ini"), QSettings::IniFormat));
        _settings->setDownloadFilePath(_dir->filePath("music"));
        _services = std::make_unique<FakeServices>();
        _services->tasks.folder = _settings->getDownloadFilePath();
        _flow = std::make_unique<TaskFlow>(
            *_settings, _services->queries, _services->tasks, _services->inserts, _services->device, _dir->path());
        _dispatcher = std::make_unique<PushDispatcher>(
            *_flow, _services->tasks, _services->inserts, _services->device, _services->upkeep);
        Clock::setSource([] { return QDateTime(kDay, QTime(10, 0)); });
    }

    void cleanup()
    {
        _dispatcher.reset();
        _flow.reset();
        _services.reset();
        _settings.reset();
        _dir.reset();
        Clock::setSource({});
    }

    void startAsksForTodaysNewDocument()
    {
        _flow->start();
        QCOMPARE(_services->take(), QStringList { "post 2024-05-10" });
    }

    // A bound device with a document on disk plays it before the first query
    // goes out; a failure of that query does not apply it again, its answer
    // takes over. Without a document on disk, or unbound, the start is as
    // it always was: the query alone.
    void startPlaysTheDocumentOnDiskFirst_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("cacheFile");
        QTest::addColumn<int>("tasks");
        QTest::newRow("today's new document") << true << "task_new.json" << 2;
        QTest::newRow("today's day file") << true << "task_new_2024-05-10.json" << 2;
        QTest::newRow("only an earlier day's file") << true << "task_new_2024-05-08.json" << -1;
        QTest::newRow("legacy document") << true << "task.json" << 0;
        QTest::newRow("nothing on disk") << true << "" << -1;
        QTest::newRow("not registered") << false << "task_new.json" << -1;
    }

    void startPlaysTheDocumentOnDiskFirst()
    {
        QFETCH(bool, registered);
        QFETCH(QString, cacheFile);
        QFETCH(int, tasks);
        _settings->setRegistered(registered);
        if (cacheFile == QLatin1String("task.json"))
            writeCache("task.json", fixture("legacy_nested.json"));
        else if (!cacheFile.isEmpty())
            writeCache(cacheFile.toUtf8().constData(), fixture("new.json"));
        QSignalSpy leave(_flow.get(), &TaskFlow::leaveRegisterPage);

        _flow->start();
        const QStringList atStart = withoutDownloads(_services->take());
        if (tasks < 0) {
            QCOMPARE(atStart, QStringList { "post 2024-05-10" });
            QCOMPARE(leave.count(), 0);
            return;
        }
        QCOMPARE(atStart.size(), 2);
        QVERIFY2(atStart.at(0).startsWith("update "), qPrintable(atStart.join(", ")));
        QCOMPARE(atStart.at(1), QStringLiteral("post 2024-05-10"));
        QCOMPARE(leave.count(), 1);
        if (tasks > 0) {
            QCOMPARE(_services->tasks.updates.value(0).size(), tasks);
            QCOMPARE(_flow->currentDate(), kDay);
        }

        // The first query fails: the document is in force already.
        _flow->onRegisterErr();
        QCOMPARE(_services->take(), QStringList { "post 2024-05-10" });
        QCOMPARE(_services->tasks.updates.size(), 1);

        // It answers: its document takes over and is kept.
        _flow->onRegister(dayDocument(kDay, "answer"));
        QCOMPARE(_services->tasks.updates.size(), 2);
        QCOMPARE(_services->tasks.updates.last().value(0)->name, QStringLiteral("answer"));
        QCOMPARE(TaskCacheFile::read(cache("task_new.json")).value_or(QString()), dayDocument(kDay, "answer"));
    }

    // The platform's first answer is that it does not know the device (it was
    // unbound meanwhile): the document on disk stops playing, as if the answer
    // had come before it. Later, once the platform has answered, an unknown
    // device keeps what plays, as it always did.
    void unknownDeviceWithdrawsTheDocumentOnDisk_data()
    {
        QTest::addColumn<bool>("answeredBefore");
        QTest::newRow("first answer") << false;
        QTest::newRow("after a document") << true;
    }

    void unknownDeviceWithdrawsTheDocumentOnDisk()
    {
        QFETCH(bool, answeredBefore);
        _settings->setRegistered(true);
        writeCache("task_new.json", fixture("new.json"));
        _flow->start();
        if (answeredBefore)
            _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        _services->tasks.updates.clear();
        _services->tasks.replacedDefault.clear();
        _services->take();

        QSignalSpy shown(_flow.get(), &TaskFlow::showRegisterPage);
        _flow->onNoRegister();
        QCOMPARE(shown.count(), 1);
        QVERIFY(!_settings->getRegistered());
        QVERIFY(!QFile::exists(cache("task_new.json")));
        if (answeredBefore) {
            QVERIFY(_services->tasks.updates.isEmpty());
            return;
        }
        QCOMPARE(_services->tasks.updates.size(), 1);
        QVERIFY(_services->tasks.updates.first().isEmpty());
        QCOMPARE(_services->tasks.replacedDefault.value(0), true);
        // Once only.
        _flow->onNoRegister();
        QCOMPARE(_services->tasks.updates.size(), 1);
    }

    // A store on the legacy system, its legacy document on disk: the day
    // document without tasks that comes first does not empty the playlist;
    // the legacy answer takes over. Without the document on disk the empty
    // list is handed on as always (legacySwitchAndBack).
    void legacyDocumentOnDiskPlaysUntilTheLegacyAnswer()
    {
        _settings->setRegistered(true);
        writeCache("task.json", fixture("legacy_nested.json"));
        _flow->start();
        QCOMPARE(_services->tasks.updates.size(), 1);
        _services->take();

        _flow->onRegister(withoutTasks());
        QCOMPARE(withoutDownloads(_services->take()), (QStringList { "config", "push start", "start legacy" }));
        QCOMPARE(_services->tasks.updates.size(), 1);

        _flow->onLegacyRegister(QString::fromUtf8(fixture("legacy_nested.json")));
        QCOMPARE(_services->tasks.updates.size(), 2);
        QVERIFY(!_services->tasks.updates.last().isEmpty());

        // Back in the new flow later, a day document without tasks empties
        // the playlist again.
        _dispatcher->dispatch(push("9001", QString::fromUtf8(fixture("new.json"))));
        _flow->onRegister(withoutTasks());
        QVERIFY(_services->tasks.updates.last().isEmpty());
    }

    // Both formats on disk: the one written last is the flow that was in
    // use, and plays at the start.
    void startPlaysTheFlowWrittenLast_data()
    {
        QTest::addColumn<bool>("legacyLast");
        QTest::newRow("legacy document written last") << true;
        QTest::newRow("day document written last") << false;
    }

    void startPlaysTheFlowWrittenLast()
    {
        QFETCH(bool, legacyLast);
        _settings->setRegistered(true);
        writeCache("task_new.json", fixture("new.json"));
        writeCache("task.json", fixture("legacy_nested.json"));
        // Hours apart, whatever the file system's time resolution. Both
        // times are set here, so that the order holds however the file
        // system's clock and this process's clock differ.
        const qint64 now = QDateTime::currentDateTime().toSecsSinceEpoch();
        const auto setTime = [this](const char *name, qint64 seconds) {
            struct utimbuf times;
            times.actime = seconds;
            times.modtime = seconds;
            return utime(QFile::encodeName(cache(name)).constData(), &times);
        };
        QCOMPARE(setTime(legacyLast ? "task.json" : "task_new.json", now), 0);
        QCOMPARE(setTime(legacyLast ? "task_new.json" : "task.json", now - 3600), 0);

        _flow->start();
        QCOMPARE(_services->tasks.updates.size(), 1);
        QCOMPARE(_flow->newTaskInForce(), !legacyLast);
        QCOMPARE(_services->tasks.replacedDefault.value(0), !legacyLast);
    }

    // A new document with tasks: registered, channel started, tasks handed
    // on and the document cached for the next outage.
    void newDocumentIsAppliedAndCached()
    {
        QSignalSpy leave(_flow.get(), &TaskFlow::leaveRegisterPage);
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        QCOMPARE(leave.count(), 1);
        QCOMPARE(_services->device.storeNames, QStringList { "Riverside Store" });
        QVERIFY(_settings->getRegistered());
        QCOMPARE(withoutDownloads(_services->take()), (QStringList { "config", "push start", "update 2" }));
        QCOMPARE(_flow->currentDate(), kDay);
        QVERIFY(_flow->newTaskInForce());
        QCOMPARE(
            TaskCacheFile::read(cache("task_new.json")).value_or(QString()), QString::fromUtf8(fixture("new.json")));
    }

    // A new document without tasks switches to the legacy flow; a 9001 push
    // then brings the new flow back. Neither rewrites the cache.
    void legacySwitchAndBack()
    {
        _flow->onRegister(withoutTasks());
        QCOMPARE(
            withoutDownloads(_services->take()), (QStringList { "config", "push start", "update 0", "start legacy" }));
        QVERIFY(_flow->currentDate().isNull());
        QVERIFY(!QFile::exists(cache("task_new.json")));

        // In the legacy flow a legacy document is applied and cached.
        _flow->onLegacyRegister(QString::fromUtf8(fixture("legacy_nested.json")));
        QVERIFY(!_flow->newTaskInForce());
        QVERIFY(QFile::exists(cache("task.json")));
        _services->take();

        // 9001 while the legacy flow is in use: back to the new query.
        _dispatcher->dispatch(push("9001", QString::fromUtf8(fixture("new.json"))));
        QCOMPARE(_services->take(), (QStringList { "release legacy", "post 2024-05-10" }));
        QVERIFY(!_services->queries.legacyQuery);
    }

    // The platform unreachable at start: the cached new document is played,
    // once, however many failures follow; every failure asks again.
    void offlineFallbackOncePerRun()
    {
        _settings->setRegistered(true);
        writeCache("task_new.json", fixture("new.json"));
        writeCache("task.json", fixture("legacy_nested.json"));
        QSignalSpy leave(_flow.get(), &TaskFlow::leaveRegisterPage);
        for (int i = 0; i < 3; ++i)
            _flow->onRegisterErr();
        QCOMPARE(withoutDownloads(_services->take()),
            (QStringList { "update 2", "post 2024-05-10", "post 2024-05-10", "post 2024-05-10" }));
        QCOMPARE(leave.count(), 1);
        QCOMPARE(_services->tasks.updates.value(0).size(), 2);
    }

    void offlineFallback_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("newCache");
        QTest::addColumn<bool>("legacyCache");
        QTest::addColumn<int>("updates");
        QTest::newRow("legacy cache only") << true << false << true << 1;
        QTest::newRow("no cache") << true << false << false << 0;
        QTest::newRow("not registered") << false << true << true << 0;
    }

    void offlineFallback()
    {
        QFETCH(bool, registered);
        QFETCH(bool, newCache);
        QFETCH(bool, legacyCache);
        QFETCH(int, updates);
        _settings->setRegistered(registered);
        if (newCache)
            writeCache("task_new.json", fixture("new.json"));
        if (legacyCache)
            writeCache("task.json", fixture("legacy_nested.json"));
        if (!newCache && !legacyCache && registered)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^read Json failed:"));
        _flow->onRegisterErr();
        QCOMPARE(_services->tasks.updates.size(), updates);
        QVERIFY(_services->calls.contains("post 2024-05-10"));
    }

    // In the legacy flow task.json is read after every failure.
    void legacyFallbackEveryTime()
    {
        _flow->onRegister(withoutTasks());
        _settings->setRegistered(true);
        writeCache("task.json", fixture("legacy_nested.json"));
        _services->tasks.updates.clear();
        _services->take();
        _flow->onLegacyRegisterErr();
        _flow->onLegacyRegisterErr();
        QCOMPARE(_services->tasks.updates.size(), 2);
        QCOMPARE(_services->take().filter("post legacy").size(), 2);
    }

    void unknownDeviceShowsRegisterPage()
    {
        _settings->setRegistered(true);
        writeCache("task_new.json", fixture("new.json"));
        writeCache("task.json", fixture("legacy_nested.json"));
        QSignalSpy show(_flow.get(), &TaskFlow::showRegisterPage);
        _flow->onNoRegister();
        QCOMPARE(show.count(), 1);
        QVERIFY(!_settings->getRegistered());
        QCOMPARE(_services->take(), QStringList { "binding start" });
        QVERIFY(!QFile::exists(cache("task_new.json")));
        QVERIFY(!QFile::exists(cache("task.json")));
    }

    // The status tick reports what plays; from 23:55 with today's document
    // in force it asks for tomorrow's, and no longer once that is deferred.
    void statusTickAndRollover_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<bool>("asks");
        QTest::newRow("23:54:59") << QTime(23, 54, 59) << false;
        QTest::newRow("23:55:00") << QTime(23, 55, 0) << true;
        QTest::newRow("23:59:59") << QTime(23, 59, 59) << true;
        QTest::newRow("00:00:00") << QTime(0, 0, 0) << false;
    }

    void statusTickAndRollover()
    {
        QFETCH(QTime, now);
        QFETCH(bool, asks);
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        _services->take();
        auto task = QSharedPointer<stru_Task>::create();
        task->name = QStringLiteral("Morning");
        task->isNewTask = true;
        task->taskTypeId = 4;
        task->taskTypeName = QStringLiteral("Music");
        _services->tasks.current = task;
        _services->tasks.playing = QStringLiteral("Sunrise");
        Clock::setSource([now] { return QDateTime(kDay, now); });
        _flow->statusTick();
        QStringList expected { "status Morning|Sunrise|1|4|Music" };
        if (asks)
            expected << "restore 2024-05-11";
        QCOMPARE(_services->take(), expected);
    }

    void rolloverStopsOnceTomorrowIsDeferred()
    {
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        Clock::setSource([] { return QDateTime(kDay, QTime(23, 56)); });
        _flow->statusTick();
        QVERIFY(_services->take().contains("restore 2024-05-11"));
        // Tomorrow's answer: held back to midnight, the date moves on.
        nlohmann::json tomorrow = nlohmann::json::parse(fixture("new.json").toStdString());
        tomorrow["dateStr"] = "2024-05-11";
        _flow->onRegister(QString::fromStdString(tomorrow.dump()));
        QCOMPARE(_flow->currentDate(), QDate(2024, 5, 11));
        QCOMPARE(_flow->pendingDeferrals(), 1);
        _services->take();
        _flow->statusTick();
        QCOMPARE(_services->take().filter("restore").size(), 0);
    }

    void statusWithoutTask()
    {
        _flow->statusTick();
        QCOMPARE(_services->take(), QStringList { "status ||0|0|" });
    }

    // Each pushed message type, with the state that decides it.
    void pushes_data()
    {
        // (the legacy fixture holds a default task and two scheduled ones; an
        // update not taken asks for the device configuration instead)
        QTest::addColumn<bool>("newInForce"); // a new document applied first
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("calls");
        const QString legacy = QString::fromUtf8(fixture("legacy_nested.json"));
        const QString element = QStringLiteral(
            "{\"taskNames\":\"Flash sale\",\"taskTypeName\":\"Promotion\",\"taskTypeId\":3,\"randomFlag\":0,"
            "\"loopFlag\":0,\"startTime\":\"20:00\",\"endTime\":\"23:59\",\"loopResourceDtoList\":[],"
            "\"taskResourceDtoList\":[{\"resourceId\":6002,\"resourcesName\":\"Flash sale\","
            "\"resourcesUrl\":\"http://127.0.0.1/media/6002.wav\",\"resourceBroadcastDuration\":3}]}");
        const QString url = QStringLiteral("http://127.0.0.1/media/spot.mp3");
        const int resourceId = PushDispatcher::insertResourceId(url);

        QTest::newRow("8220 while a new document is in force") << true << push("8220", legacy) << QStringList();
        QTest::newRow("8224 in the legacy flow") << false << push("8224", legacy) << QStringList { "update 3" };
        QTest::newRow("8221 while a new document is in force")
            << true << push("8221", "{\"taskId\":\"11\"}") << QStringList();
        QTest::newRow("8221 in the legacy flow")
            << false << push("8221", "{\"taskId\":\"11\"}") << QStringList { "remove 11" };
        QTest::newRow("8226") << true << push("8226", "")
                              << QStringList { "clear cache at next start", "notify 下次重启后清除缓存 0" };
        QTest::newRow("8227 newer") << true
                                    << push("8227", "{\"url\":\"http://127.0.0.1/u.run\",\"version\":\"9.9.9\"}")
                                    << QStringList { "update from http://127.0.0.1/u.run" };
        QTest::newRow("8227 older") << true
                                    << push("8227", "{\"url\":\"http://127.0.0.1/u.run\",\"version\":\"1.0.0\"}")
                                    << QStringList { "config" };
        QTest::newRow("9001 with a new document in force")
            << true << push("9001", QString::fromUtf8(fixture("new.json"))) << QStringList { "update 2" };
        QTest::newRow("9001 without tasks")
            << true << push("9001", withoutTasks()) << QStringList { "update 0", "start legacy" };
        QTest::newRow("9002") << true << push("9002", "{\"msgUrl\":\"" + url + "\",\"taskName\":\"Spot\"}")
                              << QStringList { QStringLiteral("fetch resource %1 Spot %2").arg(resourceId).arg(url) };
        QTest::newRow("9004") << true << push("9004", element) << QStringList { "fetch task -9004 Flash sale" };
        QTest::newRow("unknown type") << true << push("1234", "") << QStringList();
    }

    void pushes()
    {
        QFETCH(bool, newInForce);
        QFETCH(QString, message);
        QFETCH(QStringList, calls);
        if (newInForce)
            _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        else
            _flow->onLegacyRegister(QString::fromUtf8(fixture("legacy_nested.json")));
        QCOMPARE(_flow->newTaskInForce(), newInForce);
        _services->take();
        const bool wasRegistered = _settings->getRegistered();
        _dispatcher->dispatch(message);
        QCOMPARE(withoutDownloads(_services->take()), calls);
        QCOMPARE(_settings->getRegistered(), wasRegistered);
    }

    void pushedInsertTaskRunsOnTodaysDocument()
    {
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        _dispatcher->dispatch(push("9004",
            "{\"taskNames\":\"Flash\",\"taskTypeName\":\"Promotion\",\"taskTypeId\":3,\"randomFlag\":0,\"loopFlag\":0,"
            "\"startTime\":\"20:00\",\"endTime\":\"23:59\",\"taskResourceDtoList\":[]}"));
        QCOMPARE(_services->inserts.inserted.size(), 1);
        QCOMPARE(_services->inserts.inserted[0]->startDate, kDay);
        QCOMPARE(_services->inserts.inserted[0]->name, QStringLiteral("Flash"));
    }

    void insertResourceOnDiskIsPlayed()
    {
        _flow->onInsertResource(-42, QStringLiteral("Spot"));
        QCOMPARE(_services->take(), QStringList { "play insert -1" });
        QCOMPARE(_services->inserts.inserted[0]->name, QStringLiteral("插播"));
        QCOMPARE(_services->inserts.inserted[0]->resources.value(0)->id, -42);
        QCOMPARE(_services->inserts.inserted[0]->resources.value(0)->name, QStringLiteral("Spot"));
    }

    // The binding channel's 8228: ask again at once (the legacy query too
    // when it exists) and close the channel. The register-page button asks
    // the same way.
    void bindingAndRegisterButton_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("new flow") << false;
        QTest::newRow("legacy flow") << true;
    }

    void bindingAndRegisterButton()
    {
        QFETCH(bool, legacy);
        if (legacy)
            _flow->onRegister(withoutTasks());
        _services->take();
        const QStringList asks
            = legacy ? QStringList { "restore legacy", "restore 2024-05-10" } : QStringList { "restore 2024-05-10" };
        _dispatcher->dispatchBinding(push("8228", ""));
        QCOMPARE(_services->take(), asks + QStringList { "binding stop" });
        _dispatcher->dispatchBinding(push("8229", ""));
        QCOMPARE(_services->take(), QStringList());
        _flow->restoreTasks();
        QCOMPARE(_services->take(), asks);
    }

    // Once today's document is applied from the platform, the six days after
    // it are asked for one by one, spread out; each good answer is kept under
    // its date and its songs queued. Once a day, and again after a 9001 push.
    void weekAheadIsFetchedAndKept()
    {
        _flow->setWeekAheadSpacing(10);
        // A day that is gone is deleted, the one in force stays.
        QVERIFY(TaskCacheFile::write(TaskCacheFile::dayPath(_dir->path(), kDay.addDays(-1)), dayDocument(kDay, "x")));
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        QCOMPARE(TaskCacheFile::cachedDays(_dir->path()), QList<QDate> { kDay });
        _services->take();
        QStringList expected;
        for (int i = 1; i <= TaskFlow::kDaysAhead; ++i)
            expected << "fetch " + kDay.addDays(i).toString(Qt::ISODate);
        QTRY_COMPARE(_services->calls, expected);
        _services->take();

        // Answers: a good one is kept and its songs queued, a day without
        // tasks deletes an older copy, a document of another date and a
        // broken one are not kept.
        const QDate day1 = kDay.addDays(1), day2 = kDay.addDays(2), day3 = kDay.addDays(3);
        QVERIFY(TaskCacheFile::write(TaskCacheFile::dayPath(_dir->path(), day2), dayDocument(day2, "old")));
        _flow->onDayFetched(day1, dayDocument(day1, "Saturday"));
        QVERIFY(!_services->take().filter("download").isEmpty());
        QCOMPARE(TaskCacheFile::read(TaskCacheFile::dayPath(_dir->path(), day1)).value_or(QString()),
            dayDocument(day1, "Saturday"));
        nlohmann::json empty = nlohmann::json::parse(dayDocument(day2, "none").toStdString());
        empty["tonvaleTaskTimeDtoList"] = nlohmann::json::array();
        _flow->onDayFetched(day2, QString::fromStdString(empty.dump()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is dated"));
        _flow->onDayFetched(day3, dayDocument(day1, "wrong day"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^json"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^json"));
        _flow->onDayFetched(day3, QStringLiteral("{\"tonvaleTaskTimeDtoList\":[{}]}"));
        QCOMPARE(TaskCacheFile::cachedDays(_dir->path()), (QList<QDate> { kDay, day1 }));
        // Nothing of it is applied, and the state in force is untouched.
        QCOMPARE(_services->tasks.updates.size(), 1);
        QCOMPARE(_flow->currentDate(), kDay);

        // The same day again: not asked again. A 9001 push: asked again.
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        QVERIFY(_flow->weekAheadPending().isEmpty());
        _dispatcher->dispatch(push("9001", QString::fromUtf8(fixture("new.json"))));
        QCOMPARE(_flow->weekAheadPending().size(), TaskFlow::kDaysAhead);
        QTRY_COMPARE(_services->calls.filter("fetch").size(), TaskFlow::kDaysAhead);
    }

    // The songs of a kept day are queued after today's.
    void weekAheadQueuesSongs()
    {
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        // Only the tasks queued count, not the clean-up's questions.
        const QRegularExpression queued(QStringLiteral("^download -?\\d+$"));
        const int todays = _services->take().filter(queued).size();
        QVERIFY(todays > 0);
        _flow->onDayFetched(kDay.addDays(1), dayDocument(kDay.addDays(1), "Saturday"));
        QCOMPARE(_services->take().filter(queued).size(), todays);
    }

    // Offline at start on any day: today's cached document when there is
    // one, else the most recent one moved to today, with a warning naming
    // both days.
    void offlineOnAnyDay_data()
    {
        QTest::addColumn<QList<int>>("cachedDays"); // day files, as offsets from kDay
        QTest::addColumn<int>("newCacheDay"); // task_new.json's day; 99: none
        QTest::addColumn<int>("today");
        QTest::addColumn<QString>("plays"); // first task's name: "day <offset>"
        QTest::addColumn<bool>("moved");
        QTest::newRow("today's file") << QList<int> { 0, 1, 2, 3 } << 0 << 1 << "day 1" << false;
        QTest::newRow("three days on") << QList<int> { 0, 1, 2, 3, 4, 5, 6 } << 0 << 3 << "day 3" << false;
        QTest::newRow("past the week") << QList<int> { 0, 1, 2, 3, 4, 5, 6 } << 0 << 8 << "day 6" << true;
        QTest::newRow("only task_new.json, next day") << QList<int> {} << 0 << 1 << "day 0" << true;
        QTest::newRow("only task_new.json, its day") << QList<int> {} << 0 << 0 << "day 0" << false;
        QTest::newRow("a gap in the days") << QList<int> { 0, 1, 4 } << 0 << 3 << "day 1" << true;
        QTest::newRow("clock went back") << QList<int> { 2, 3 } << 99 << 0 << "day 2" << true;
    }

    void offlineOnAnyDay()
    {
        QFETCH(QList<int>, cachedDays);
        QFETCH(int, newCacheDay);
        QFETCH(int, today);
        QFETCH(QString, plays);
        QFETCH(bool, moved);
        _settings->setRegistered(true);
        for (int offset : cachedDays) {
            const QDate day = kDay.addDays(offset);
            QVERIFY(TaskCacheFile::write(
                TaskCacheFile::dayPath(_dir->path(), day), dayDocument(day, QStringLiteral("day %1").arg(offset))));
        }
        if (newCacheDay != 99) {
            const QDate day = kDay.addDays(newCacheDay);
            QVERIFY(TaskCacheFile::write(
                cache("task_new.json"), dayDocument(day, QStringLiteral("day %1").arg(newCacheDay))));
        }
        const QDate now = kDay.addDays(today);
        Clock::setSource([now] { return QDateTime(now, QTime(9, 0)); });
        if (moved)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(
                    QStringLiteral("^no task document cached for %1 , playing the one of %2")
                        .arg(now.toString(Qt::ISODate), kDay.addDays(plays.mid(4).toInt()).toString(Qt::ISODate))));
        _flow->onRegisterErr();
        QCOMPARE(_services->tasks.updates.size(), 1);
        QCOMPARE(_services->tasks.updates[0].value(0)->name, plays);
        // Moved or not, the tasks are dated today, so they play today.
        QCOMPARE(_services->tasks.updates[0].value(0)->startDate, now);
        QCOMPARE(_flow->currentDate(), now);
        QVERIFY(_services->calls.contains("post " + now.toString(Qt::ISODate)));
    }

    // Midnight with yesterday's document in force (tomorrow's request
    // failed, or the PC slept): today's cached document at once, then
    // today's document asked for on every tick until one is applied.
    void missedDayChange()
    {
        _settings->setRegistered(true);
        _flow->onRegister(dayDocument(kDay, "day 0"));
        const QDate next = kDay.addDays(1);
        QVERIFY(TaskCacheFile::write(TaskCacheFile::dayPath(_dir->path(), next), dayDocument(next, "day 1")));
        _services->take();
        _services->tasks.updates.clear();
        Clock::setSource([next] { return QDateTime(next, QTime(0, 0, 5)); });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^the task document in force is of 2024-05-10"));
        _flow->checkDayChange();
        QCOMPARE(_services->tasks.updates.size(), 1);
        QCOMPARE(_services->tasks.updates[0].value(0)->name, QStringLiteral("day 1"));
        QCOMPARE(_services->tasks.updates[0].value(0)->startDate, next);
        QCOMPARE(_services->take().filter("restore"), QStringList { "restore 2024-05-11" });
        // A failed query does not queue another one meanwhile, nor apply the
        // cache again; the ticks keep asking.
        _flow->onRegisterErr();
        _flow->statusTick();
        _flow->statusTick();
        QCOMPARE(_services->tasks.updates.size(), 1);
        QCOMPARE(_services->take().filter(QRegularExpression("^(post|restore)")),
            (QStringList { "restore 2024-05-11", "restore 2024-05-11" }));
        // Today's document from the platform ends it.
        _flow->onRegister(dayDocument(next, "fresh"));
        _flow->statusTick();
        QCOMPARE(_services->take().filter(QRegularExpression("^(post|restore)")), QStringList());
        QCOMPARE(_services->tasks.updates.last().value(0)->name, QStringLiteral("fresh"));
        QCOMPARE(TaskCacheFile::read(cache("task_new.json")).value_or(QString()), dayDocument(next, "fresh"));
    }

    // Tomorrow's answer before midnight is kept under its date, but
    // task_new.json stays today's: a restart before midnight plays today.
    void deferredDocumentIsKeptForItsDay()
    {
        _flow->onRegister(dayDocument(kDay, "day 0"));
        Clock::setSource([] { return QDateTime(kDay, QTime(23, 56)); });
        _flow->onRegister(dayDocument(kDay.addDays(1), "day 1"));
        QCOMPARE(_flow->pendingDeferrals(), 1);
        QCOMPARE(TaskCacheFile::read(cache("task_new.json")).value_or(QString()), dayDocument(kDay, "day 0"));
        QCOMPARE(TaskCacheFile::read(TaskCacheFile::dayPath(_dir->path(), kDay.addDays(1))).value_or(QString()),
            dayDocument(kDay.addDays(1), "day 1"));
    }

    // A new document replaces the default task too; a legacy one does not.
    void newDocumentReplacesDefaultTask()
    {
        _flow->onLegacyRegister(QString::fromUtf8(fixture("legacy_nested.json")));
        _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        QCOMPARE(_services->tasks.replacedDefault, (QList<bool> { false, true }));
    }

    // After the push channel was lost and is back, the document in force is
    // asked for once, on the next status tick, while the channel is still
    // up: pushes sent meanwhile are lost. The first connection asks nothing,
    // nor does a channel the gateway closes at once.
    void pushChannelBack_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("new flow") << false;
        QTest::newRow("legacy flow") << true;
    }

    void pushChannelBack()
    {
        QFETCH(bool, legacy);
        if (legacy)
            _flow->onRegister(withoutTasks());
        else
            _flow->onRegister(QString::fromUtf8(fixture("new.json")));
        const auto asks = [this] {
            _services->take();
            _flow->statusTick();
            return _services->take().filter(QRegularExpression("^restore"));
        };
        _flow->onPushChannelConnected();
        QCOMPARE(asks(), QStringList());
        _flow->onPushChannelDisconnected();
        _flow->onPushChannelDisconnected();
        // Closed again before the tick: nothing yet.
        _flow->onPushChannelConnected();
        _flow->onPushChannelDisconnected();
        QCOMPARE(asks(), QStringList());
        _flow->onPushChannelConnected();
        QCOMPARE(asks(), QStringList { legacy ? "restore legacy" : "restore 2024-05-10" });
        QCOMPARE(asks(), QStringList());
    }

    void clearCacheEmptiesTheMusicFolderOnce()
    {
        const QString music = _dir->filePath("music");
        QVERIFY(QDir().mkpath(music));
        QFile song(music + "/301");
        QVERIFY(song.open(QIODevice::WriteOnly));
        song.close();
        _flow->clearCache();
        QVERIFY(QFile::exists(music + "/301"));
        _settings->setNeedClear(true);
        _flow->clearCache();
        QVERIFY(!QFile::exists(music + "/301"));
        // The folder itself stays: it may be one staff chose.
        QVERIFY(QDir(music).exists());
        QVERIFY(!_settings->getNeedClear());
    }

    // What the clean-up after a document and the requested clear at the next
    // start remove from the music folder. Protected: 1001 (a task in force),
    // 1002 (the download queue), 2001 (task_new.json), 2002 (task.json),
    // 2003/2004/2005 (the day files of today, tomorrow and six days ahead);
    // 2006 is named only by yesterday's day file. A file's status-change
    // time is when the test made it, 30 days before "now".
    void musicFolderCleanUp_data()
    {
        QTest::addColumn<QString>("entry"); // below the music folder
        QTest::addColumn<int>("daysOld"); // modification time
        QTest::addColumn<bool>("cleanUpRemoves");
        QTest::addColumn<bool>("clearRemoves");
        QTest::newRow("20-day-old song no longer named") << "3001" << 20 << true << true;
        QTest::newRow("20-day-old insert resource no longer named") << "-4242" << 20 << true << true;
        QTest::newRow("10-day-old song no longer named") << "3002" << 10 << false << true;
        QTest::newRow("20-day-old song of a task in force") << "1001" << 20 << false << true;
        QTest::newRow("20-day-old song in the download queue") << "1002" << 20 << false << true;
        QTest::newRow("20-day-old song of task_new.json") << "2001" << 20 << false << true;
        QTest::newRow("20-day-old song of task.json") << "2002" << 20 << false << true;
        QTest::newRow("20-day-old song of today's day file") << "2003" << 20 << false << true;
        QTest::newRow("20-day-old song of tomorrow's day file") << "2004" << 20 << false << true;
        QTest::newRow("20-day-old song of the day file 6 days ahead") << "2005" << 20 << false << true;
        QTest::newRow("20-day-old song of yesterday's day file only") << "2006" << 20 << true << true;
        QTest::newRow("foreign file") << "notes.txt" << 200 << false << false;
        QTest::newRow("id with an extension") << "5001.mp3" << 200 << false << false;
        QTest::newRow("digits and letters") << "12a" << 200 << false << false;
        QTest::newRow("a day file's name") << "task_new_2024-05-10.json" << 200 << false << false;
        QTest::newRow("song in a folder named with digits") << "7001/3001" << 200 << false << false;
        QTest::newRow("song in a foreign folder") << "Albums/3001" << 200 << false << false;
    }

    void musicFolderCleanUp()
    {
        QFETCH(QString, entry);
        QFETCH(int, daysOld);
        QFETCH(bool, cleanUpRemoves);
        QFETCH(bool, clearRemoves);
        const QDateTime now = QDateTime::currentDateTime().addDays(30);
        Clock::setSource([now] { return now; });
        const QDate today = now.date();
        writeCache("task_new.json", newDocumentNaming(today, 2001).toUtf8());
        writeCache("task.json", legacyDocumentNaming(2002).toUtf8());
        const QList<std::pair<int, int>> days { { 0, 2003 }, { 1, 2004 }, { 6, 2005 }, { -1, 2006 } };
        for (const auto &day : days) {
            const QDate date = today.addDays(day.first);
            QVERIFY(
                TaskCacheFile::write(TaskCacheFile::dayPath(_dir->path(), date), newDocumentNaming(date, day.second)));
        }
        _services->tasks.inUse = { 1001 };
        _services->tasks.queued = { 1002 };
        const QString music = _dir->filePath("music");
        const QString path = music + "/" + entry;

        createFileAged(path, now, daysOld);
        QVERIFY(_flow->parsePlayTask("{}"));
        QCOMPARE(!QFile::exists(path), cleanUpRemoves);
        // The queue keeps only what a task in force or a cached document of
        // today or later names; its own rows name nothing.
        QCOMPARE(_services->tasks.queueCutTo.size(), 1);
        const QSet<int> cut = _services->tasks.queueCutTo.first();
        QVERIFY(cut.contains(1001) && cut.contains(2001) && cut.contains(2002) && cut.contains(2005));
        QVERIFY(!cut.contains(1002) && !cut.contains(2006));

        createFileAged(path, now, daysOld);
        _settings->setNeedClear(true);
        _flow->clearCache();
        QCOMPARE(!QFile::exists(path), clearRemoves);
        QVERIFY(QDir(music).exists());
        QVERIFY(QFile::exists(cache("task_new.json")));
    }

    // A cached document that cannot be read might name any song: nothing is
    // deleted then.
    void unreadableCachedDocumentKeepsEverything()
    {
        const QDateTime now = QDateTime::currentDateTime().addDays(30);
        Clock::setSource([now] { return now; });
        writeCache("task.json", "not a document");
        const QString song = _dir->filePath("music/3001");
        createFileAged(song, now, 20);
        QVERIFY(!_flow->protectedResourceIds().has_value());
        QVERIFY(_flow->parsePlayTask("{}"));
        QVERIFY(QFile::exists(song));
        QVERIFY(_services->tasks.queueCutTo.isEmpty());
    }

    // An empty music folder setting names no folder (not the working
    // directory); a missing folder is left missing.
    void noMusicFolderNothingRemoved_data()
    {
        QTest::addColumn<bool>("empty");
        QTest::newRow("empty setting") << true;
        QTest::newRow("missing folder") << false;
    }

    void noMusicFolderNothingRemoved()
    {
        QFETCH(bool, empty);
        const QDateTime now = QDateTime::currentDateTime().addDays(30);
        Clock::setSource([now] { return now; });
        QTemporaryDir cwd;
        const QString oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(cwd.path()));
        createFileAged(cwd.filePath("3001"), now, 20);
        const QString missing = _dir->filePath("gone");
        // Both the clean-up after a document and the clearing read the setting.
        _settings->setDownloadFilePath(empty ? QString() : missing);
        _services->tasks.folder = _settings->getDownloadFilePath();
        QVERIFY(_flow->parsePlayTask("{}"));
        _settings->setNeedClear(true);
        _flow->clearCache();
        QDir::setCurrent(oldCwd);
        QVERIFY(QFile::exists(cwd.filePath("3001")));
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(!_settings->getNeedClear());
    }
};

QTEST_GUILESS_MAIN(TestTaskFlow)
#include "tst_taskflow.moc"
