/*
 * Drives a DownloadContorller against a local HTTP server and checks what lands on disk, what is
 * requested, what is announced and what is logged. Before each test init() empties the music
 * folder, resets the server and builds a controller that fetches nothing until start(), so a test
 * can fill the queue and look at it first. resource() fixes the bytes served for an id, and later
 * checks compare the file on disk with them. Announcements are noted on the thread that emits
 * them, under a mutex. cleanup() ends the controller before the next init() clears its folder.
 */
#include "DownloadContorller/downloadcontorller.h"
#include "HttpInterface/networkthread.h"
#include "HttpInterface/sendMsgCallback/sendmsgcallback.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "playtick.h"
#include "testhttpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int MB = 1024 * 1024;

// The same size and seed give the same bytes, so a failure can be repeated. The buffer is filled
// in whole 4-byte words, 16384 of them for 65536 bytes; sizes are multiples of 4, because a
// remainder would stay uninitialized.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

} // namespace

namespace {

// Collects every message logged while it exists, on any thread.
class MessageRecorder final
{
public:
    // Only one recorder may live at a time, since _active is a single static pointer. Messages are
    // not passed on to the previous handler, so while it lives QTest neither prints them nor
    // matches them against ignoreMessage().
    MessageRecorder()
    {
        // Set before the handler is installed, because record() follows the pointer as soon as any
        // thread logs.
        _active.store(this);
        _previous = qInstallMessageHandler(&MessageRecorder::record);
    }
    ~MessageRecorder()
    {
        // Undone in the opposite order: first the handler, then the pointer it uses.
        qInstallMessageHandler(_previous);
        _active.store(nullptr);
    }
    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }

private:
    // Qt takes a plain function as its handler, so this is static and reaches the recorder through
    // _active. The lock is for threads that log at the same time.
    static void record(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        MessageRecorder *active = _active.load();
        std::lock_guard<std::mutex> lock(active->_mutex);
        active->_messages << text;
    }

    static std::atomic<MessageRecorder *> _active;
    QtMessageHandler _previous = nullptr;
    mutable std::mutex _mutex;
    QStringList _messages;
};

std::atomic<MessageRecorder *> MessageRecorder::_active { nullptr };

} // namespace

// The private slots are the tests, and QTest runs init() and cleanup() around each of them and
// around each data row. Helpers stay in the plain private section, so that QTest does not take
// them for tests.
class TestDownloadContorller : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;
    // Declared before _controller: members are destroyed in reverse, so the controller ends while
    // its server still answers.
    std::unique_ptr<TestHttpServer> _server;
    std::unique_ptr<DownloadContorller> _controller;
    // What the controller's current-task callback returns. A test can change it at any time after
    // construction, and it is atomic so that the callback may run on another thread.
    std::atomic_int _currentTask { -1 };
    // The bytes resource() has fixed for each id: both what the server sends and what isComplete()
    // expects on disk.
    QMap<int, QByteArray> _contents;

    // Announcements. Recorded on the emitting thread (the caller's or the
    // controller's), as the play controller's direct connection is.
    mutable std::mutex _announceMutex;
    QList<int> _resourcesAnnounced;
    QList<QSharedPointer<stru_Task>> _tasksAnnounced;
    // One entry per announcement of either kind, in the order they came: whether the files were
    // whole on disk at that moment. A check made only afterwards could not tell an announcement
    // that came too early.
    QList<bool> _completeWhenAnnounced;

    // This getter and the two after it return copies made under the lock, since another thread may
    // append while the test reads.
    QList<int> resourcesAnnounced() const
    {
        std::lock_guard<std::mutex> lock(_announceMutex);
        return _resourcesAnnounced;
    }
    QList<QSharedPointer<stru_Task>> tasksAnnounced() const
    {
        std::lock_guard<std::mutex> lock(_announceMutex);
        return _tasksAnnounced;
    }
    QList<bool> completeWhenAnnounced() const
    {
        std::lock_guard<std::mutex> lock(_announceMutex);
        return _completeWhenAnnounced;
    }

    // The music folder; a test may put it elsewhere (on a small filesystem).
    QString _musicFolder;
    // makeController() takes this value once, so _musicFolder has to be set before that call.
    QString folder() const { return _musicFolder.isEmpty() ? _dir.filePath("music") : _musicFolder; }
    QString columnText(int row, int column) const { return _controller->model()->index(row, column).data().toString(); }
    QStringList logged(const MessageRecorder &recorder, const QString &text) const
    {
        return recorder.messages().filter(text);
    }
    QString path(int id) const { return folder() + "/" + QString::number(id); }
    // A missing or unreadable file gives an empty array, the same as a file of 0 bytes.
    QByteArray fileOf(int id) const
    {
        QFile file(path(id));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeFile(int id, const QByteArray &data) const
    {
        QFile file(path(id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    // A resource served at /r/<id>; its content is fixed per id.
    QSharedPointer<stru_Resources> resource(int id, int size = 64 * 1024, const QString &urlPath = QString())
    {
        // The first call for an id decides its bytes; a different size in a later call is ignored.
        // Two calls give two objects with the same id and content, as when two tasks name one
        // song. A negative id wraps around in the seed: -42 gives 58.
        if (!_contents.contains(id))
            _contents.insert(id, randomBytes(size, static_cast<quint32>(id) + 100));
        const QString served = urlPath.isEmpty() ? QStringLiteral("/r/%1").arg(id) : urlPath;
        _server->setFile(served, _contents.value(id));
        auto r = QSharedPointer<stru_Resources>::create();
        r->id = id;
        r->name = QStringLiteral("song %1").arg(id);
        r->url = _server->url(served);
        return r;
    }
    // A complete file on disk with its size recorded.
    void complete(int id)
    {
        writeFile(id, _contents.value(id));
        _controller->setMusicSize(id, _contents.value(id).size());
    }
    QSharedPointer<stru_Task> task(int id, QList<QSharedPointer<stru_Resources>> resources,
        QList<QSharedPointer<stru_Resources>> loopResources = {})
    {
        auto t = QSharedPointer<stru_Task>::create();
        t->id = id;
        t->resources = resources;
        t->loopResources = loopResources;
        return t;
    }
    // Compares the bytes themselves, which also catches a file of the right length with wrong
    // content, as a bad resume would leave it. recordedComplete() looks at lengths only.
    bool isComplete(int id) const { return fileOf(id) == _contents.value(id); }
    // The file on disk has the size music.ini records for it.
    bool recordedComplete(int id) const
    {
        const qint64 size = _controller->getMusicSize(id);
        // Without the test for a positive record, a missing file (size 0) and a record of 0 would
        // count as a match.
        return size > 0 && QFileInfo(path(id)).size() == size;
    }
    // In the order the server noted them, repeats included, so the list shows both the fetch order
    // and a file fetched twice.
    QStringList requestedPaths() const
    {
        QStringList paths;
        for (const auto &seen : _server->requests())
            paths << seen.path;
        return paths;
    }
    // Waits for the scans posted so far and the model changes they made.
    void settle()
    {
        // A fixed wait, for checks that nothing more happens: a QTRY macro would return at once,
        // as its condition already holds.
        QTest::qWait(100);
        QCoreApplication::processEvents();
    }

    // A fresh controller over the test's folder and music.ini, its pump at
    // 20 ms, its announcements recorded.
    void makeController()
    {
        // Copied into the callback, so the callback does not read _musicFolder from another
        // thread.
        const QString musicFolder = folder();
        // Callers drop the old controller first. make_unique builds the new one before the
        // assignment destroys the old, and meanwhile two controllers would share music.ini and the
        // folder.
        _controller = std::make_unique<DownloadContorller>(
            _dir.filePath("music.ini"), [musicFolder] { return musicFolder; }, [this] { return _currentTask.load(); });
        _controller->setPumpInterval(20);
        // Connected directly, so the lambda runs inside the emit: the file is judged at that
        // moment, and an announcement made within a call is in the list when the call returns.
        connect(
            _controller.get(), &DownloadContorller::sigInsertResource, this,
            [this](int id, const QString &) {
                // Read before the lock is taken, so that reading the file does not hold up a test
                // that asks for the lists.
                const bool complete = isComplete(id);
                std::lock_guard<std::mutex> lock(_announceMutex);
                _resourcesAnnounced << id;
                _completeWhenAnnounced << complete;
            },
            Qt::DirectConnection);
        connect(
            _controller.get(), &DownloadContorller::sigInsertTask, this,
            [this](QSharedPointer<stru_Task> t) {
                // One missing song or loop song is enough to make the entry false.
                bool all = true;
                for (const auto &r : t->resources + t->loopResources)
                    all = all && isComplete(r->id);
                std::lock_guard<std::mutex> lock(_announceMutex);
                _tasksAnnounced << t;
                _completeWhenAnnounced << all;
            },
            Qt::DirectConnection);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _server = std::make_unique<TestHttpServer>();
        QVERIFY(_server->isListening());
    }

    void init()
    {
        // Cleared first, because folder() below depends on it: a test that moved the folder must
        // not have the next one clean the wrong place.
        _musicFolder.clear();
        QFile::remove(_dir.filePath("music.ini.corrupt"));
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().mkpath(folder()));
        // Removed before the new controller is built, which would otherwise find the sizes of the
        // test before.
        QFile::remove(_dir.filePath("music.ini"));
        _server->setFaults({});
        _server->clearRequests();
        _contents.clear();
        _currentTask = -1;
        {
            std::lock_guard<std::mutex> lock(_announceMutex);
            _resourcesAnnounced.clear();
            _tasksAnnounced.clear();
            _completeWhenAnnounced.clear();
        }

        makeController();
    }
    // Ends the controller and its threads here, so that nothing writes into the folder while the
    // next init() removes it.
    void cleanup() { _controller.reset(); }

    // Both files are whole and recorded, so the scan adds no row and the pump, though running,
    // asks for nothing. A task given to append() is not announced either, unlike one given to
    // insertTask().
    void completeTaskQueuesNothing()
    {
        auto a = resource(1);
        auto b = resource(2);
        complete(1);
        complete(2);
        _controller->start();
        _controller->append(task(10, { a }, { b }));
        settle();
        QCOMPARE(_controller->model()->rowCount(), 0);
        QTest::qWait(100);
        QCOMPARE(_server->requests().size(), 0);
        QVERIFY(resourcesAnnounced().isEmpty() && tasksAnnounced().isEmpty());
    }

    // expectRanges lists the Range header of each request in order. A resume asks from the file's
    // own length: 3 MB on disk gives bytes=3145728-. The row with 6 MB expects two requests, the
    // check at 6291456 and the new fetch from 0.
    void fileOnDisk_data()
    {
        QTest::addColumn<int>("initial"); // bytes of the song on disk; -1: none; 6 MB: too long
        QTest::addColumn<int>("recorded");
        QTest::addColumn<QStringList>("expectRanges");
        QTest::addColumn<QString>("expectLog");

        QTest::newRow("missing") << -1 << 0 << QStringList { "bytes=0-" } << "";
        QTest::newRow("0 bytes, nothing recorded") << 0 << 0 << QStringList { "bytes=0-" } << "";
        QTest::newRow("3 MB of 5 MB resumed")
            << 3 * MB << 5 * MB << QStringList { QString("bytes=%1-").arg(3 * MB) } << "";
        // Kept until the server says its file is shorter; then fetched again.
        QTest::newRow("6 MB with 5 MB recorded: checked, then fetched again")
            << 6 * MB << 5 * MB << QStringList { QString("bytes=%1-").arg(6 * MB), "bytes=0-" }
            << "id:5,file size:6291456,size:5242880";
        // A lost record is no reason to delete: the file is resumed.
        QTest::newRow("2 MB with nothing recorded: kept and resumed")
            << 2 * MB << 0 << QStringList { QString("bytes=%1-").arg(2 * MB) } << "id:5,file size:2097152,size:0";
    }

    void fileOnDisk()
    {
        QFETCH(int, initial);
        QFETCH(int, recorded);
        QFETCH(QStringList, expectRanges);
        QFETCH(QString, expectLog);
        auto song = resource(5, 5 * MB);
        if (initial >= 0) {
            QByteArray data = _contents.value(5).left(initial);
            // Pads past the end of the song: for 6 MB, left() gives all 5 MB and 1 MB of 'x'
            // follows. For shorter sizes nothing is added. A size of 0 writes an empty file, while
            // -1 writes none.
            data.append(QByteArray(initial - data.size(), 'x'));
            writeFile(5, data);
        }
        if (recorded)
            _controller->setMusicSize(5, recorded);
        // QTest fails the test if an ignored message does not appear, so this checks that the
        // warning is logged as well as silencing it.
        if (!expectLog.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, expectLog.toUtf8().constData());

        // Queued before start(), so that the row can be seen; with the pump running a quick
        // download might already have removed it.
        _controller->append(task(10, { song }));
        QTRY_COMPARE(_controller->model()->rowCount(), 1);
        _controller->start();
        QTRY_VERIFY_WITH_TIMEOUT(isComplete(5), 15000);
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
        QStringList ranges;
        for (const auto &seen : _server->requests())
            ranges << seen.range;
        QCOMPARE(ranges, expectRanges);
        QCOMPARE(_controller->getMusicSize(5), 5 * MB);
        QVERIFY(recordedComplete(5));

        // Complete now: the next scan queues and fetches nothing.
        _server->clearRequests();
        _controller->append(task(10, { song }));
        settle();
        QCOMPARE(_controller->model()->rowCount(), 0);
        QCOMPARE(_server->requests().size(), 0);
    }

    // Song 5 is named by task 1 and again in the loop list of task 2: three mentions of songs, two
    // rows. The second count, after settle(), catches a row that a later scan would add.
    void sameResourceInTwoTasksQueuedOnce()
    {
        auto shared = resource(5);
        auto other = resource(6);
        _controller->append(task(1, { shared }));
        _controller->append(task(2, { other }, { shared }));
        QTRY_COMPARE(_controller->model()->rowCount(), 2);
        settle();
        QCOMPARE(_controller->model()->rowCount(), 2);
        _controller->start();
        QTRY_VERIFY(isComplete(5) && isComplete(6));
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
        QCOMPARE(requestedPaths().count("/r/5"), 1);
    }

    // Rows in the order they were appended would give /c, /a, /d, /b. Task 2 is playing, so its
    // loop song /b and its song /d come first, sorted together, and then /a and /c of task 1.
    void playingTaskFetchedFirstThenUrlOrder()
    {
        _controller->append(task(1, { resource(11, 4096, "/c"), resource(12, 4096, "/a") }));
        _controller->append(task(2, { resource(21, 4096, "/d") }, { resource(22, 4096, "/b") }));
        QTRY_COMPARE(_controller->model()->rowCount(), 4);
        // Set after the rows are queued, so the order has to be decided when files are picked and
        // not when they are scanned.
        _currentTask = 2;
        _controller->start();
        QTRY_COMPARE(_server->requests().size(), 4);
        QCOMPARE(requestedPaths(), QStringList({ "/b", "/d", "/a", "/c" }));
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
    }

    void queueRowShowsProgress()
    {
        TestHttpServer::Faults slow;
        slow.chunkSize = 16 * 1024;
        slow.chunkDelayMs = 20; // 64 chunks: more than a second
        _server->setFaults(slow);
        _controller->append(task(1, { resource(5, MB) }));
        QTRY_COMPARE(_controller->model()->rowCount(), 1);
        DownloadModel *model = _controller->model().data();
        QCOMPARE(model->data(model->index(0, 3)).toString(), QString("等待"));
        _controller->start();
        // rowCount() is tested first, because the row leaves the model once the file is whole and
        // index(0, ...) would then name no row.
        QTRY_VERIFY(model->rowCount() == 1 && model->data(model->index(0, 3)).toString().endsWith("MB/s"));
        QTRY_VERIFY(model->rowCount() == 1 && model->data(model->index(0, 2)).toDouble() > 0);
        QVERIFY(model->data(model->index(0, 1)).toString().endsWith("/1MB"));
        QTRY_COMPARE(model->rowCount(), 0);
        QVERIFY(isComplete(5));
    }

    // A whole file is announced inside insertResource() itself. The 150 ms afterwards are about
    // seven pump ticks, time for a second announcement to show if the pump made one.
    void insertResourceComplete()
    {
        auto r = resource(-42);
        complete(-42);
        _controller->start();
        _controller->insertResource(r);
        // At once, on the caller's thread.
        QCOMPARE(resourcesAnnounced(), QList<int>({ -42 }));
        QTest::qWait(150);
        QCOMPARE(resourcesAnnounced(), QList<int>({ -42 }));
        QCOMPARE(_server->requests().size(), 0);
    }

    void insertResourceFetchedThenAnnouncedOnce()
    {
        _controller->start();
        _controller->insertResource(resource(-42, 300 * 1024));
        QVERIFY(resourcesAnnounced().isEmpty());
        QTRY_COMPARE(resourcesAnnounced().size(), 1);
        QCOMPARE(resourcesAnnounced().first(), -42);
        // Noted during the emit, so this shows that the file was already whole on disk when the
        // signal came.
        QCOMPARE(completeWhenAnnounced(), QList<bool>({ true }));
        QTest::qWait(150);
        QCOMPARE(resourcesAnnounced().size(), 1);
        QCOMPARE(_server->requests().size(), 1);
    }

    // The newest insert resource replaces the one before. Id -1 has 16 chunks with 20 ms after
    // each, about 320 ms, so it is still in transfer when -2 arrives; only -2 is announced.
    void insertResourceReplacedWhileFetching()
    {
        TestHttpServer::Faults slow;
        slow.chunkSize = 16 * 1024;
        slow.chunkDelayMs = 20;
        _server->setFaults(slow);
        _controller->start();
        _controller->insertResource(resource(-1, 256 * 1024));
        // Waits until the server has the request for -1, so that a running transfer is replaced
        // and not just a waiting entry.
        QTRY_COMPARE(_server->requests().size(), 1);
        _controller->insertResource(resource(-2, 16 * 1024));
        QTRY_COMPARE(resourcesAnnounced().size(), 1);
        QCOMPARE(resourcesAnnounced().first(), -2);
        QCOMPARE(completeWhenAnnounced(), QList<bool>({ true }));
        QTest::qWait(150);
        QCOMPARE(resourcesAnnounced().size(), 1);
    }

    void failedInsertResourceIsNotAnnounced()
    {
        TestHttpServer::Faults faults;
        faults.status = 404;
        _server->setFaults(faults);
        // Two warnings are expected, one for the transfer and one for the insert given up. They
        // are registered before start(), as they may come at any time after it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("download failed,status: 404"));
        QTest::ignoreMessage(QtWarningMsg, "insert resource download failed,id: -42");
        _controller->start();
        _controller->insertResource(resource(-42));
        QTRY_COMPARE(_server->requests().size(), 1);
        // The request is counted before its answer has been dealt with, so this leaves time for a
        // wrong announcement or a retry to show.
        QTest::qWait(200);
        QVERIFY(resourcesAnnounced().isEmpty());
        // Not retried: the platform pushes it again if it still wants it.
        QCOMPARE(_server->requests().size(), 1);
    }

    // All three files are whole, so insertTask() announces the task before start() is called. The
    // pump, once running, must not announce it again.
    void insertTaskComplete()
    {
        auto t = task(-9004, { resource(1), resource(2) }, { resource(3) });
        complete(1);
        complete(2);
        complete(3);
        _controller->insertTask(t);
        QCOMPARE(tasksAnnounced().size(), 1);
        QCOMPARE(tasksAnnounced().first(), t);
        _controller->start();
        QTest::qWait(150);
        QCOMPARE(tasksAnnounced().size(), 1);
        QCOMPARE(_server->requests().size(), 0);
    }

    // What waits to be fetched ahead of the queue, as the clean-up of old
    // songs asks for it. The pump is not started, so it stays waiting.
    void pendingInsertIds()
    {
        QCOMPARE(_controller->pendingInsertResourceIds(), QSet<int>());
        complete(1);
        _controller->insertTask(task(-9004, { resource(1), resource(2) }, { resource(3) }));
        _controller->insertResource(resource(-42));
        // Songs, loop songs and the insert resource come back as one set.
        QCOMPARE(_controller->pendingInsertResourceIds(), (QSet<int> { 1, 2, 3, -42 }));
        QCOMPARE(_server->requests().size(), 0);
    }

    // The queue cut to what is still named: task 1 queues 11 and 12, task 2
    // 12 (shared) and 21 with the loop song 22, task 3 queues 31, which the
    // insert task waiting names too. A row leaves when nothing names it; the
    // pump then never fetches it.
    void rowsNamedByNothingLeaveTheQueue_data()
    {
        // named is what keepQueuedOf() is given; stay is what it must return and leave in the
        // model. 31 is in each stay set, named or not, because of the waiting insert task. An id
        // without a row, such as 99, is not added.
        QTest::addColumn<QSet<int>>("named");
        QTest::addColumn<QSet<int>>("stay");
        QTest::newRow("nothing removed") << QSet<int> { 11, 12, 21, 22, 31 } << QSet<int> { 11, 12, 21, 22, 31 };
        QTest::newRow("task 1 removed: its own song leaves, the shared one stays")
            << QSet<int> { 12, 21, 22, 31 } << QSet<int> { 12, 21, 22, 31 };
        QTest::newRow("task 2 removed: its song and loop song leave")
            << QSet<int> { 11, 12, 31 } << QSet<int> { 11, 12, 31 };
        QTest::newRow("every task removed: the pending insert's row stays") << QSet<int>() << QSet<int> { 31 };
        QTest::newRow("ids queued by nobody change nothing") << QSet<int> { 11, 99 } << QSet<int> { 11, 31 };
    }

    void rowsNamedByNothingLeaveTheQueue()
    {
        QFETCH(QSet<int>, named);
        QFETCH(QSet<int>, stay);
        const QSet<int> all { 11, 12, 21, 22, 31 };
        _controller->append(task(1, { resource(11), resource(12) }));
        _controller->append(task(2, { resource(12), resource(21) }, { resource(22) }));
        _controller->append(task(3, { resource(31) }));
        // A file of the insert task must be missing for it to wait; the pump
        // is not started yet, so it keeps waiting.
        _controller->insertTask(task(-9004, { resource(31), resource(32) }));
        QTRY_COMPARE(_controller->model()->resourceIds(), all);

        MessageRecorder recorder;
        QCOMPARE(_controller->keepQueuedOf(named), stay);
        QCOMPARE(_controller->model()->resourceIds(), stay);
        QCOMPARE(_controller->model()->rowCount(), stay.size());
        const QStringList dropped = logged(recorder, "download dropped, no task, cached document or insert names it");
        QCOMPARE(dropped.size(), (all - stay).size());
        // One log line per dropped row: for { 11, 99 } the rows 11 and 31 stay, so 12, 21 and 22
        // are logged. The blank after the id keeps a short id from matching the start of a longer
        // one.
        for (const int id : all - stay)
            QCOMPARE(dropped.filter(QStringLiteral("id: %1 ").arg(id)).size(), 1);

        _controller->start();
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
        // Song 32 has no row and is fetched for the insert task alone, so its arrival shows that
        // the cut left the insert untouched.
        QTRY_VERIFY(isComplete(32));
        // A dropped row must not reach the server afterwards. Song 31 is named by its row and by
        // the insert task and is still fetched just once.
        for (const int id : all) {
            const int requests = requestedPaths().count(QStringLiteral("/r/%1").arg(id));
            QCOMPARE(requests, stay.contains(id) || id == 31 ? 1 : 0);
            QCOMPARE(isComplete(id), stay.contains(id) || id == 31);
        }
    }

    void insertTaskAnnouncedOnceAfterItsFiles()
    {
        auto t = task(-9004, { resource(1), resource(2, 200 * 1024) }, { resource(3) });
        complete(1);
        _controller->start();
        _controller->insertTask(t);
        QVERIFY(tasksAnnounced().isEmpty());
        QTRY_COMPARE(tasksAnnounced().size(), 1);
        QCOMPARE(tasksAnnounced().first(), t);
        QCOMPARE(completeWhenAnnounced(), QList<bool>({ true }));
        // Song 1 was whole already, so only the missing files are asked for. The task is held back
        // for its loop song as well as for its songs.
        QCOMPARE(requestedPaths(), QStringList({ "/r/2", "/r/3" }));
        QTest::qWait(150);
        QCOMPARE(tasksAnnounced().size(), 1);
    }

    // By url the order would be /a, /y-insert, /z-insert-task. The result is the exact reverse, so
    // it comes from the rank of each kind: insert task, insert resource, then the playing task's
    // row.
    void insertsGoAheadOfThePlayingTask()
    {
        _controller->append(task(7, { resource(1, 4096, "/a") }));
        QTRY_COMPARE(_controller->model()->rowCount(), 1);
        _currentTask = 7;
        _controller->insertTask(task(-9004, { resource(2, 4096, "/z-insert-task") }));
        _controller->insertResource(resource(-3, 4096, "/y-insert"));
        _controller->start();
        QTRY_COMPARE(_server->requests().size(), 3);
        QCOMPARE(requestedPaths(), QStringList({ "/z-insert-task", "/y-insert", "/a" }));
        QTRY_COMPARE(tasksAnnounced().size(), 1);
        QTRY_COMPARE(resourcesAnnounced().size(), 1);
    }

    void insertTaskReachesThePlayControllerDirectly()
    {
        Settings settings(_dir.filePath("system.ini"),
            QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat));
        MessageSingalSender messages;
        PlayContorller play(settings, messages);
        // A direct connection calls addInsertTask() on the emitting thread, so the play controller
        // has to carry the task over to its own thread itself.
        connect(_controller.get(), &DownloadContorller::sigInsertTask, &play, &PlayContorller::addInsertTask,
            Qt::DirectConnection);
        std::atomic<QThread *> emittedOn { nullptr };
        connect(
            _controller.get(), &DownloadContorller::sigInsertTask, this,
            [&emittedOn] { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);

        auto t = task(-9004, { resource(1) });
        _controller->start();
        // The file is missing, so the announcement cannot come from within this call; it follows
        // the download, on a thread other than the test's.
        _controller->insertTask(t);
        // Queued onto the play thread, where it becomes the active one.
        QTRY_COMPARE(play.activeInsertTask(), t);
        QVERIFY(emittedOn.load() != QThread::currentThread());
        QVERIFY(isComplete(1));
    }

    // music.ini lost or damaged: no song is lost, online or not; online every
    // file is checked from its own size on and its size recorded again.
    void lostSizeRecords_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("online");
        for (const char *damage : { "deleted", "truncated", "garbage" }) {
            QTest::newRow(qPrintable(QString("%1, online").arg(damage))) << QString(damage) << true;
            QTest::newRow(qPrintable(QString("%1, offline").arg(damage))) << QString(damage) << false;
        }
    }

    void lostSizeRecords()
    {
        QFETCH(QString, damage);
        QFETCH(bool, online);
        // The controller from init() goes first, so that none is alive while the test replaces
        // music.ini.
        _controller.reset();
        // Two whole songs and one half fetched.
        QList<QSharedPointer<stru_Resources>> songs { resource(1, 64 * 1024), resource(2, MB),
            resource(3, 300 * 1024) };
        if (!online) {
            // Nothing answers there any more.
            TestHttpServer gone;
            QVERIFY(gone.isListening());
            // The port belongs to a server that ends with this block, so nothing listens there
            // later. _server itself still runs, which is why each song's url has to be rewritten.
            for (const auto &song : songs)
                song->url = gone.url(QStringLiteral("/r/%1").arg(song->id));
        }
        writeFile(1, _contents.value(1));
        writeFile(2, _contents.value(2));
        writeFile(3, _contents.value(3).left(150 * 1024));
        QMap<int, QByteArray> before;
        for (int id : { 1, 2, 3 })
            before.insert(id, fileOf(id));
        const QByteArray ini = "[1]\nsize=65536\n\n[2]\nsize=1048576\n\n[3]\nsize=307200\n";
        // Cutting 3 characters takes the newline and two zeros, so the last record reads 3072
        // instead of 307200: still a number, but smaller than the 153600 bytes on disk.
        if (damage != "deleted") {
            QFile file(_dir.filePath("music.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Cut inside the last number, or not an INI file at all.
            file.write(damage == "truncated" ? ini.left(ini.size() - 3) : randomBytes(512, 7));
        }

        // Installed before the controller is built, so that a warning logged while music.ini is
        // being read is caught too.
        MessageRecorder recorder;
        makeController();
        // Offline, the program's pauses: the rows wait, visibly, for 30 s.
        _controller->setWaitScale(online ? 0.001 : 1.0);
        _controller->append(task(10, songs));
        _controller->start();
        if (online) {
            QTRY_VERIFY_WITH_TIMEOUT(isComplete(1) && isComplete(2) && isComplete(3), 15000);
            QTRY_COMPARE(_controller->model()->rowCount(), 0);
            // Songs 1 and 2 are whole, yet they are asked for as well, from their very end:
            // without a record, the server has to confirm that nothing is missing. Song 3 goes on
            // from its 153600 bytes.
            QStringList ranges;
            for (const auto &seen : _server->requests())
                ranges << seen.range;
            // Each song asked for once, from its own size: nothing fetched twice.
            QCOMPARE(ranges, QStringList({ "bytes=65536-", "bytes=1048576-", "bytes=153600-" }));
            for (int id : { 1, 2, 3 }) {
                QCOMPARE(_controller->getMusicSize(id), _contents.value(id).size());
                QVERIFY(recordedComplete(id));
                QVERIFY(_controller->isPlayable(id));
            }
        } else {
            QTRY_COMPARE(_controller->model()->rowCount(), 3);
            for (int row = 0; row < 3; ++row)
                QTRY_COMPARE(columnText(row, 3), QStringLiteral("等待重试"));
            for (int id : { 1, 2, 3 }) {
                QCOMPARE(fileOf(id), before.value(id));
                // Not confirmed, but kept and played: offline they are the
                // only copies of these songs.
                QVERIFY(!recordedComplete(id));
                QVERIFY(_controller->isPlayable(id));
            }
        }
        // A missing music.ini is not a corrupt one: it brings no warning and no .corrupt file. A
        // truncated or garbage one brings exactly one warning and is kept under that name.
        const bool corrupt = damage != "deleted";
        QCOMPARE(logged(recorder, "music.ini is corrupt").size(), corrupt ? 1 : 0);
        QCOMPARE(QFile::exists(_dir.filePath("music.ini.corrupt")), corrupt);
    }

    // What the program writes is trusted as it is, insert resources'
    // negative ids included.
    void sizeFileWrittenHereIsTrusted()
    {
        _controller->setMusicSize(-42, 4096);
        _controller->setMusicSize(7, 3 * MB);
        // The sizes are read back by a new controller, so they have to come from music.ini and not
        // from the memory of the one that set them.
        _controller.reset();
        MessageRecorder recorder;
        makeController();
        QCOMPARE(_controller->getMusicSize(-42), 4096);
        QCOMPARE(_controller->getMusicSize(7), 3 * MB);
        QVERIFY(logged(recorder, "music.ini is corrupt").isEmpty());
        QVERIFY(!QFile::exists(_dir.filePath("music.ini.corrupt")));
    }

    // A failed download is tried again by itself, without a new document,
    // after pauses that grow from 30 s.
    void failedDownloadRetries_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stall");
        // Both the number of requests the server spoils and the number of pauses expected; the
        // request after them succeeds.
        QTest::addColumn<int>("failures");
        QTest::newRow("404 then 200") << 404 << false << 1;
        QTest::newRow("a stall then success") << 0 << true << 1;
        QTest::newRow("500 five times") << 500 << false << 5;
    }

    void failedDownloadRetries()
    {
        QFETCH(int, status);
        QFETCH(bool, stall);
        QFETCH(int, failures);
        auto song = resource(5, 256 * 1024);
        TestHttpServer::Faults faults;
        faults.status = status;
        if (stall) {
            // Longer than the downloader's 2 s read timeout.
            faults.stallAfter = 64 * 1024;
            faults.stallMs = 2500;
        }
        faults.faultyRequests = failures;
        _server->setFaults(faults);
        // The first pause of 30 s becomes 3 ms, and the fifth, of up to 480 s, at most 48 ms.
        _controller->setWaitScale(0.0001);
        _controller->append(task(10, { song }));
        _controller->start();
        QTRY_VERIFY_WITH_TIMEOUT(isComplete(5), 20000);
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
        QCOMPARE(_server->requests().size(), failures + 1);
        // The first 64 KB came before the stall and are kept, so the second request starts at
        // 65536.
        if (stall)
            QCOMPARE(_server->requests().last().range, QStringLiteral("bytes=65536-"));
        const QList<qint64> pauses = _controller->retryPauses(5);
        QCOMPARE(pauses.size(), failures);
        for (int i = 0; i < pauses.size(); ++i) {
            // retryPauses() gives unscaled milliseconds. Each pause may be up to a fifth shorter
            // than the doubled value: 24000 to 30000, then 48000 to 60000, and 384000 to 480000
            // for the fifth. These ranges do not overlap, so each pause must be longer than the
            // one before.
            const qint64 full = 30000LL << i;
            QVERIFY2(pauses.at(i) <= full && pauses.at(i) >= full * 4 / 5, qPrintable(QString::number(pauses.at(i))));
            if (i > 0)
                QVERIFY(pauses.at(i) > pauses.at(i - 1));
        }
        QVERIFY(recordedComplete(5));
    }

    // A full disk mid-download: the queue pauses, staff are told once, what
    // arrived stays whole, and the song completes once space is freed.
    void diskFullPausesAndResumes()
    {
        const QString mountPoint = _dir.filePath("small-disk");
        QVERIFY(QDir().mkpath(mountPoint));
        QProcess mount;
        // Of the 2 MB the filler takes 1280 KB, which leaves at most 768 KB, too little for the
        // 1024 KB song. Where mounting is not possible, for want of rights or of the program, the
        // test is skipped.
        mount.start("mount", { "-t", "tmpfs", "-o", "size=2m", "tmpfs", mountPoint });
        if (!mount.waitForFinished(15000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0) {
            // If mount could not be started at all, its standard error is empty and errorString()
            // gives the reason.
            const QString reason = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
            QSKIP(qPrintable("cannot mount a small tmpfs: " + (reason.isEmpty() ? mount.errorString() : reason)));
        }
        // The destructor runs on each way out of the function, a failed QVERIFY included. With -l
        // the folder is detached even while files in it are open.
        struct Unmount
        {
            QString path;
            ~Unmount() { QProcess::execute("umount", { "-l", path }); }
        } unmount { mountPoint };

        _controller.reset();
        // Switched between two controllers, because the folder is fixed when a controller is
        // built.
        _musicFolder = mountPoint + "/music";
        QVERIFY(QDir().mkpath(folder()));
        QFile filler(mountPoint + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QCOMPARE(filler.write(QByteArray(1280 * 1024, 'f')), qint64(1280 * 1024));
        filler.close();

        MessageRecorder recorder;
        makeController();
        _controller->setWaitScale(0.001);
        // Recorded on the controller's thread, as they are emitted.
        std::mutex toldMutex;
        QList<QPair<QString, int>> toldList;
        auto told = [&] {
            std::lock_guard<std::mutex> lock(toldMutex);
            return toldList;
        };
        connect(
            _controller.get(), &DownloadContorller::sigMessage, this,
            [&](const QString &message, ToolTipStatus::Status status) {
                std::lock_guard<std::mutex> lock(toldMutex);
                toldList << qMakePair(message, int(status));
            },
            Qt::DirectConnection);
        auto song = resource(6, MB);
        _controller->append(task(10, { song }));
        _controller->start();
        QTRY_COMPARE_WITH_TIMEOUT(told().size(), 1, 15000);
        QCOMPARE(told().first().second, int(ToolTipStatus::Fail));
        QVERIFY(!told().first().first.isEmpty());
        // What arrived is the song's beginning, kept with its record.
        const QByteArray partial = fileOf(6);
        QVERIFY(partial.size() < MB);
        QVERIFY(_contents.value(6).startsWith(partial));
        // The full size is recorded before the body is whole. The record says 1 MB while the file
        // is shorter, and that difference marks the song as unfinished.
        QCOMPARE(_controller->getMusicSize(6), MB);
        QVERIFY(!recordedComplete(6));

        // Nothing is called on the controller here: it has to find the freed space and go on by
        // itself.
        QVERIFY(QFile::remove(filler.fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(isComplete(6), 15000);
        QTRY_COMPARE(_controller->model()->rowCount(), 0);
        QVERIFY(recordedComplete(6));
        QCOMPARE(told().size(), 1);
        const QStringList logs = logged(recorder, "downloads paused");
        QCOMPARE(logs.size(), 1);
        QVERIFY2(logs.first().contains("free bytes:"), qPrintable(logs.first()));
        // The lambda on sigMessage refers to toldMutex and toldList, and the disk is unmounted as
        // the function ends, so the controller goes before them.
        _controller.reset();
    }

    // An insert task whose file never arrives is retried, then reported to
    // the platform as a song that cannot be opened.
    void lostInsertTaskIsReported()
    {
        QTemporaryDir programDir;
        QVERIFY(programDir.isValid());
        auto writeText = [&programDir](const QString &name, const QByteArray &text) {
            QFile file(programDir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        };
        writeText("cpuid.sh", "echo ProcessorId; echo CPU1\n");
        writeText("diskid.sh", "echo SerialNumber; echo DISK1\n");
        writeText("biosid.sh", "echo SerialNumber; echo BIOS1\n");
        {
            // The end of this block destroys the QSettings object, which writes its values out
            // before Settings is built on the same file.
            QSettings ini(programDir.filePath("system.ini"), QSettings::IniFormat);
            ini.setValue("System/HttpServer", _server->url(QString()));
            ini.setValue("System/HttpRetryCount", 1);
            ini.setValue("System/HttpRetryTime", 1);
        }
        auto store = QSharedPointer<QSettings>::create(programDir.filePath("device.ini"), QSettings::IniFormat);
        store->setValue("UUID", "0123456789ABCDEF0123456789ABCDEF");
        store->setValue("SysPathDiskSN", "SYS1");
        store->sync();
        Settings settings(programDir.filePath("system.ini"), store);
        settings.setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("SYS1"); });
        NetworkThread network;
        network.setWaitScale(0.001);
        // Recorded on the controller's thread; sent from here, as the
        // application sends it from the GUI thread.
        std::mutex lostMutex;
        QList<QPair<QSharedPointer<stru_Task>, QString>> lostList;
        auto lost = [&] {
            std::lock_guard<std::mutex> lock(lostMutex);
            return lostList;
        };
        connect(
            _controller.get(), &DownloadContorller::sigInsertTaskFailed, this,
            [&](const QSharedPointer<stru_Task> &t, const QString &errorResult) {
                std::lock_guard<std::mutex> lock(lostMutex);
                lostList << qMakePair(t, errorResult);
            },
            Qt::DirectConnection);

        TestHttpServer::Faults faults;
        // faultyRequests keeps its default of -1, so each request for the song fails and no retry
        // can succeed.
        faults.status = 404;
        _server->setFaults(faults);
        // 30 minutes become 180 ms.
        _controller->setWaitScale(0.0001);
        const QSharedPointer<stru_Task> insert = task(-9004, { resource(8) });
        _controller->insertTask(insert);
        _controller->start();
        QTRY_COMPARE_WITH_TIMEOUT(lost().size(), 1, 15000);
        QCOMPARE(lost().first().first, insert);
        PlayReportEntry entry;
        entry.pushTime = QDateTime::currentDateTime();
        // The text that came with the signal, so the check on the posted body follows it all the
        // way from the controller to the server.
        entry.errorResult = lost().first().second;
        entry.resultCode = QStringLiteral("1");
        entry.storeCode = settings.getDepId();
        entry.serialNumber = settings.getMac();
        // Nothing here deletes the report by hand; the connection to finished does so once it is
        // done.
        auto *report = new sendMsgCallback(settings, network, entry);
        QObject::connect(report, &sendMsgCallback::finished, report, &QObject::deleteLater);
        report->_post();
        // The same server also gets the requests for the song, so only POST bodies count as
        // reports.
        auto reports = [this] {
            QList<QByteArray> bodies;
            for (const auto &seen : _server->requests()) {
                if (seen.method == "POST")
                    bodies << seen.body;
            }
            return bodies;
        };
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, 15000);
        const QJsonObject body = QJsonDocument::fromJson(reports().first()).object();
        QCOMPARE(body.value("errorResult").toString(), QStringLiteral("打开歌曲文件失败"));
        QCOMPARE(body.value("resultCode").toString(), QStringLiteral("1"));
        QVERIFY(tasksAnnounced().isEmpty());
        // Retried like any download before it was given up.
        QVERIFY(_controller->retryPauses(8).size() >= 1);
        // network, settings and entry are locals that were handed to the report, so the test waits
        // until no request is live before it lets them go.
        QVERIFY(QTest::qWaitFor([&network] { return network.liveCount() == 0; }, 15000));
        // Ends the controller while lostMutex and lostList, which its connection refers to, still
        // exist. It can add nothing after this, so the last count of lost() is final.
        _controller.reset();
        QCOMPARE(reports().size(), 1);
        QCOMPARE(lost().size(), 1);
    }

    // Four threads write 200 ids each, in ranges of their own; the last one uses 3000 to 3199. No
    // id is written twice, so each value is known in advance: 3036 gets 3036 * 10 + 1 = 30361.
    void musicSizeFromManyThreads()
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < 200; ++i) {
                    const int id = t * 1000 + i;
                    _controller->setMusicSize(id, id * 10 + 1);
                    _controller->getMusicSize(id);
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        for (int t = 0; t < 4; ++t) {
            // A sample of six ids per thread: 0, 37, 74, 111, 148 and 185 above its first id.
            for (int i = 0; i < 200; i += 37)
                QCOMPARE(_controller->getMusicSize(t * 1000 + i), (t * 1000 + i) * 10 + 1);
        }
        QSettings written(_dir.filePath("music.ini"), QSettings::IniFormat);
        // Each id is a group of its own with the key size, so the record of 3036 is found under
        // 3036/size.
        QCOMPARE(written.value("3036/size").toInt(), 30361);
    }

    void scansRunWhileAFileIsFetched()
    {
        TestHttpServer::Faults slow;
        // 5 MB make 320 chunks of 16 KB, at least 6.4 s in all, which leaves time for the checks
        // below while the file is still on its way.
        slow.chunkSize = 16 * 1024;
        slow.chunkDelayMs = 20; // 5 MB: several seconds
        _server->setFaults(slow);
        _controller->append(task(1, { resource(5, 5 * MB) }));
        _controller->start();
        QTRY_COMPARE(_server->requests().size(), 1);

        // The transfer has a thread of its own: the controller's thread
        // still scans, and the next file waits behind the one in progress.
        _controller->append(task(2, { resource(6) }));
        QTRY_COMPARE(_controller->model()->rowCount(), 2);
        // Song 5 must still be unfinished here, or the single request counted next would say
        // nothing about song 6 waiting.
        QVERIFY(fileOf(5).size() < 5 * MB);
        QCOMPARE(_server->requests().size(), 1);
        // Destroyed mid-transfer, which cuts it.
        QTest::ignoreMessage(QtWarningMsg, "download failed, Canceled");
        _controller.reset();
    }

    void destroyedMidTransfer_data()
    {
        QTest::addColumn<bool>("insert");
        QTest::newRow("queue file") << false;
        QTest::newRow("insert resource") << true;
    }

    void destroyedMidTransfer()
    {
        QFETCH(bool, insert);
        TestHttpServer::Faults slow;
        slow.chunkSize = 16 * 1024;
        slow.chunkDelayMs = 20; // 5 MB: several seconds
        _server->setFaults(slow);
        auto song = resource(5, 5 * MB);
        if (insert)
            _controller->insertResource(song);
        else
            _controller->append(task(1, { song }));
        _controller->start();
        // Waits for at least four chunks on disk, so that the cut falls inside the body and leaves
        // a partial file to resume.
        QTRY_VERIFY(fileOf(5).size() >= 64 * 1024);

        // Kept past the controller's end to see that it joined them.
        const QSharedPointer<QThread> ownThread = _controller->ownThread();
        const QSharedPointer<QThread> transferThread = _controller->transferThread();
        QStringList logged;
        QElapsedTimer elapsed;
        {
            // Lives only around the reset, so it holds what the teardown logs and nothing else.
            // The list is copied out before the recorder ends.
            MessageRecorder recorder;
            elapsed.start();
            _controller.reset();
            logged = recorder.messages();
        }
        // Cut at the next chunk, not after the seconds the rest would take:
        // the file below stays partial.
        qInfo() << "the controller ended" << elapsed.elapsed() << "ms into its transfer's cut";
        QVERIFY(ownThread->isFinished());
        QVERIFY(transferThread->isFinished());
        // The cut transfer says so; nothing else (no thread or timer torn
        // down from the wrong place).
        QVERIFY2(logged.size() <= 1, qPrintable(logged.join('\n')));
        for (const QString &line : logged)
            QVERIFY2(line.startsWith("download failed,"), qPrintable(line));
        // For the insert row: a resource whose transfer was cut must not be announced as if it had
        // arrived.
        QVERIFY(resourcesAnnounced().isEmpty());

        // The partial file stays, and the next controller resumes it.
        const QByteArray partial = fileOf(5);
        QVERIFY(partial.size() >= 64 * 1024);
        QVERIFY(partial.size() < 5 * MB);
        QVERIFY(partial == _contents.value(5).left(partial.size()));
        _server->setFaults({});
        _server->clearRequests();
        makeController();
        // Recorded by the controller that was cut and read back by the new one, which can tell
        // from it that the file is short.
        QCOMPARE(_controller->getMusicSize(5), 5 * MB);
        _controller->append(task(1, { song }));
        _controller->start();
        QTRY_VERIFY_WITH_TIMEOUT(isComplete(5), 15000);
        QCOMPARE(_server->requests().size(), 1);
        // The one request starts where the partial file ends; a range from 0 would mean that the
        // kept bytes were fetched again.
        QCOMPARE(_server->requests().first().range, QString("bytes=%1-").arg(partial.size()));
    }

    // Two short lives are covered: the controller from init(), which was not started, and one that
    // ends right after start(). Neither may log a single message, which includes warnings Qt gives
    // about threads or timers ended wrongly.
    void destroyedRightAfterConstruction()
    {
        MessageRecorder recorder;
        _controller.reset();
        makeController();
        _controller->start();
        _controller.reset();
        QCOMPARE(recorder.messages(), QStringList());
    }
};

// Runs the tests under a QCoreApplication: no display is needed, and timers and queued signals
// still work. The moc file is included because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDownloadContorller)
#include "tst_downloadcontorller.moc"
