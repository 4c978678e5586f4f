// The clean-up of expired songs with the player's real services: it runs
// after each document whatever the download queue holds, the queue is cut to
// the songs still named after the scans of the document have queued their
// rows, and the songs of the tasks in force stay. And the whole folder's
// clearing the platform asks for, at the next start.
#include "App/application.h"
#include "App/taskflow.h"
#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "PlayContorller/messagesingalsender.h"
#include "Settings/settings.h"
#include "TaskDocuments/taskcachefile.h"
#include "Util/clock.h"
#include "Util/postto.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>
#include <utime.h>

namespace {
// A legacy document with one task playing the given resources, each fetched
// from url(id).
QString legacyDocument(
    const QList<int> &ids,
    const std::function<QString(int)> &url = [](int) { return QStringLiteral("http://127.0.0.1:9/song"); })
{
    nlohmann::json resources = nlohmann::json::array();
    for (const int id : ids)
        resources.push_back(
            { { "resource_id", id }, { "resources_name", "song" }, { "resources_url", url(id).toStdString() } });
    const nlohmann::json document { { "taskList",
        { { { "playtaskInfo",
                { { "id", 71 }, { "playtask_name", "p" }, { "is_close", 0 }, { "is_random", 0 }, { "is_loop", 0 },
                    { "play_effect", 0 }, { "mission_cycle", "1,2,3,4,5,6,7" }, { "start_date", "2000-01-01" },
                    { "end_date", "2099-01-01" } } },
            { "resources", resources } } } } };
    return QString::fromStdString(document.dump());
}

// A one-byte song whose modification time lies days before now.
void writeSong(const QString &path, const QDateTime &now, int days)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    struct utimbuf times;
    times.actime = now.addDays(-days).toSecsSinceEpoch();
    times.modtime = times.actime;
    QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
}
} // namespace

class TestMusicFolder : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<Application> _app;

    QString music(int id) const { return _dir->filePath(QStringLiteral("music/%1").arg(id)); }

    // Everything queued so far on the download thread and the GUI thread
    // has run, twice over: the clean-up's decision and its file work too.
    void settle()
    {
        bool done = false;
        QObject *download = &_app->download();
        QObject *gui = _app.get();
        postTo(download, [download, gui, &done] {
            postTo(gui,
                [download, gui, &done] { postTo(download, [gui, &done] { postTo(gui, [&done] { done = true; }); }); });
        });
        QTRY_VERIFY(done);
    }

private slots:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        qputenv("TONVALE_DEVICE_STORE", _dir->filePath("device.ini").toUtf8());
        QFile ini(_dir->filePath("system.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nHttpServer=http://127.0.0.1:9\nWebSocketServer=ws://127.0.0.1:9\nDownloadFilePath="
            + _dir->filePath("music").toUtf8() + "\n");
        ini.close();
        QVERIFY(QDir().mkpath(_dir->filePath("music")));
        Application::Options options;
        options.programDir = _dir->path();
        _app = std::make_unique<Application>(options);
    }

    void cleanup()
    {
        _app.reset();
        _dir.reset();
        Clock::setSource({});
    }

    // 1001 is on disk, complete and 20 days old; 3001 too, but no task
    // names it. 1003, when the document names it, is still to be fetched:
    // that no longer holds the clean-up back.
    void cleanUpAfterTheScans_data()
    {
        QTest::addColumn<QList<int>>("named");
        QTest::addColumn<bool>("unnamedRemoved");
        QTest::newRow("every file on disk: the clean-up runs") << QList<int> { 1001 } << true;
        QTest::newRow("a file to fetch: the clean-up runs too") << QList<int> { 1001, 1003 } << true;
    }

    void cleanUpAfterTheScans()
    {
        QFETCH(QList<int>, named);
        QFETCH(bool, unnamedRemoved);
        // The status-change time cannot be set back: "now" moves ahead.
        const QDateTime now = QDateTime::currentDateTime().addDays(30);
        Clock::setSource([now] { return now; });
        writeSong(music(1001), now, 20);
        writeSong(music(3001), now, 20);
        _app->download().setMusicSize(1001, 1);

        QVERIFY(_app->taskFlow().parsePlayTask(legacyDocument(named)));
        settle();
        QCOMPARE(_app->download().model()->rowCount() > 0, named.contains(1003));
        QCOMPARE(!QFile::exists(music(3001)), unnamedRemoved);
        QVERIFY(QFile::exists(music(1001)));
    }

    // A song whose URL answers 404 stays queued and is tried again and
    // again; that must not keep old songs on disk for ever. The first
    // document names 1001 (served), 1003 and 1004 (both 404); the next one
    // drops 1004. After it, the 20-day-old 3001 that no document names is
    // gone, 1004 has left the queue and 1003 is still tried.
    void deadSongDoesNotStopTheCleanUp()
    {
        TestHttpServer server;
        QVERIFY(server.isListening());
        server.setFile("/good/1001", QByteArray(4096, 'a'));
        const auto url = [&server](int id) {
            return server.url(QStringLiteral("/%1/%2").arg(id == 1001 ? "good" : "dead").arg(id));
        };
        const auto requestsFor = [&server](int id) {
            int count = 0;
            for (const TestHttpServer::Seen &seen : server.requests())
                count += seen.path.endsWith(QStringLiteral("/%1").arg(id)) ? 1 : 0;
            return count;
        };
        const QDateTime now = QDateTime::currentDateTime().addDays(30);
        Clock::setSource([now] { return now; });
        DownloadContorller &download = _app->download();
        // 30 s first pause -> 3 ms.
        download.setWaitScale(0.0001);
        download.setPumpInterval(20);
        download.start();

        // The cached document is what the platform sent last; it names what
        // plays during an outage, so it is kept in step with each document.
        const auto apply = [this, &url](const QList<int> &ids) {
            const QString document = legacyDocument(ids, url);
            QVERIFY(TaskCacheFile::write(TaskCacheFile::legacyPath(_dir->path()), document));
            QVERIFY(_app->taskFlow().parsePlayTask(document));
        };
        apply({ 1001, 1003, 1004 });
        QTRY_VERIFY(download.getMusicSize(1001) == 4096 && QFileInfo(music(1001)).size() == 4096);
        QTRY_VERIFY(requestsFor(1003) >= 2 && requestsFor(1004) >= 2);
        // The model follows the queue on the GUI thread, queued.
        QTRY_COMPARE(download.model()->resourceIds(), (QSet<int> { 1003, 1004 }));

        writeSong(music(3001), now, 20);
        apply({ 1001, 1003 });
        settle();
        QVERIFY(!QFile::exists(music(3001)));
        QVERIFY(QFile::exists(music(1001)));
        QTRY_COMPARE(download.model()->resourceIds(), QSet<int> { 1003 });
        const int tried = requestsFor(1003);
        QTRY_VERIFY(requestsFor(1003) > tried);
        QTRY_COMPARE(download.model()->resourceIds(), QSet<int> { 1003 });
    }

    // The platform asks for the cache to be cleared: the push goes from the
    // channel through the real services; the player says so, and the next
    // start empties the music folder of its songs, once.
    void clearCachePushEmptiesTheFolderAtTheNextStart()
    {
        writeSong(music(1001), QDateTime::currentDateTime(), 0);
        QSignalSpy notified(&_app->messages(), &MessageSingalSender::message);
        QVERIFY(!_app->settings().getNeedClear());
        emit _app->pushChannel().textMessageReceived(QStringLiteral(R"({"msg":"","msgType":"8226"})"));
        QVERIFY(_app->settings().getNeedClear());
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified.at(0).at(0).toString(), QStringLiteral("下次重启后清除缓存"));
        QCOMPARE(notified.at(0).at(1).value<ToolTipStatus::Status>(), ToolTipStatus::Succeed);
        QVERIFY(QFile::exists(music(1001)));

        Application::Options options;
        options.programDir = _dir->path();
        _app.reset();
        _app = std::make_unique<Application>(options);
        QVERIFY(!QFile::exists(music(1001)));
        QVERIFY(QDir(_dir->filePath("music")).exists());
        QVERIFY(!_app->settings().getNeedClear());

        writeSong(music(1002), QDateTime::currentDateTime(), 0);
        _app.reset();
        _app = std::make_unique<Application>(options);
        QVERIFY(QFile::exists(music(1002)));
    }
};

QTEST_GUILESS_MAIN(TestMusicFolder)
#include "tst_musicfolder.moc"
