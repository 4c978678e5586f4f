/*
 * Runs a Downloader against a local HTTP or HTTPS server and checks three results of each
 * download: the bytes in the song file, the size recorded for its id, and the signals and requests
 * seen on the way. The transfer runs on one shared worker thread, while a Recorder gathers the
 * signals on the test's thread, so a test has to spin its event loop to see them. Most cases set
 * the server's faults, register the log lines they expect, call run() and then compare. init()
 * gives each case an empty folder, no recorded sizes and a server without faults.
 */
#include "DownloadContorller/Downloader/downloader.h"
#include "DownloadContorller/musicsizefile.h"
#include "Util/tsanannotations.h"
#include "filesizelimit.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "trustedca.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>

namespace {

constexpr int MB = 1024 * 1024;

// Fills whole 32-bit words, so size must be a multiple of 4: 5 MB gives 1310720 words, while the
// tail of an uneven size would stay uninitialized. The fixed seed yields the same bytes on each
// run.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// A downloader goes on its transfer thread, after its transfer has returned.
// The annotation states the edge of Qt's (uninstrumented) event queue.
struct DeleteLater
{
    void operator()(Downloader *downloader) const
    {
        // Its receivers (recorders) outlive it: they let go of it here, on
        // this thread, rather than while it is deleted on its own.
        QObject::disconnect(downloader, nullptr, nullptr, nullptr);
        // Has to come before deleteLater(): once the event is posted, the transfer thread may run
        // the destructor at any moment, and the annotation must already stand.
        TsanAnnotations::release(downloader);
        // Only posts an event, so the destructor runs on the thread the downloader lives on and
        // the caller does not wait for it.
        downloader->deleteLater();
    }
};
using OwnedDownloader = std::unique_ptr<Downloader, DeleteLater>;

// Collects a downloader's signals on the test's thread, in order.
class Recorder final : public QObject
{
public:
    // Passing this as context makes Qt queue signals emitted on the transfer thread to the thread
    // that built the recorder. The fields therefore need no lock, but they change only while that
    // thread processes events.
    explicit Recorder(Downloader *downloader)
    {
        connect(downloader, &Downloader::startDownload, this, [this](qlonglong total) { totals << total; });
        connect(downloader, &Downloader::progress, this, [this](qlonglong received) { received_ << received; });
        connect(downloader, &Downloader::finished, this, [this] { ++finished; });
    }
    // One entry per startDownload, so an empty list means that no total was announced.
    QList<qlonglong> totals;
    QList<qlonglong> received_;
    // A counter rather than a flag, so that a finished() emitted twice shows up as 2.
    int finished = 0;
};

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QByteArray _song = randomBytes(5 * MB, 1);
    std::unique_ptr<TestHttpServer> _server;
    // Replaced in init() for each case; the downloaders made by make() get this same object, so a
    // test can read back what they recorded.
    QSharedPointer<MusicSizeFile> _sizes;
    // Every download of the test runs on this one thread, as the download
    // controller's do on its transfer thread.
    QThread _transferThread;

    QString folder() const { return _dir.filePath("music"); }
    // The file is named by the bare id without an extension, such as "music/7" for the default id.
    QString songPath(int id = 7) const { return folder() + "/" + QString::number(id); }

    // A file that is missing or cannot be opened reads as empty, so a size of 0 in a test covers
    // both "no file" and "nothing in it".
    QByteArray readSong(int id = 7) const
    {
        QFile file(songPath(id));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A failing check in here returns from this helper only; the calling test is marked as failed
    // but still runs on.
    void writeSong(const QByteArray &data, int id = 7) const
    {
        QFile file(songPath(id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(data), qint64(data.size()));
    }

    // An empty folder selects the test's own folder. The downloader is handed the shared transfer
    // thread and is not started yet, so a caller can connect a recorder, or call stop(), before
    // start().
    OwnedDownloader make(const QString &url, const QString &folder = QString(), int id = 7,
        qint64 maxBytes = Downloader::kMaxResourceBytes)
    {
        return OwnedDownloader(
            new Downloader(&_transferThread, folder.isEmpty() ? this->folder() : folder, url, id, _sizes, maxBytes));
    }

    // Runs one download to its end and hands back what it reported.
    std::unique_ptr<Recorder> run(const QString &url, const QString &folder = QString(), int id = 7)
    {
        // The downloader is let go when this function returns, while the recorder is moved out to
        // the caller. What a test reads afterwards is therefore plain data, but outcome() is out
        // of reach; tests that need it build the downloader themselves.
        OwnedDownloader downloader = make(url, folder, id);
        auto recorder = std::make_unique<Recorder>(downloader.get());
        downloader->start();
        // Waiting this way processes events, without which the queued signals would not arrive. A
        // timeout after 20 seconds only logs; it is the caller's check of finished or of the file
        // that fails.
        if (!QTest::qWaitFor([&] { return recorder->finished > 0; }, 20000))
            qWarning("download did not finish");
        // A second finished() would arrive right behind the first.
        QTest::qWait(20);
        return recorder;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _server = std::make_unique<TestHttpServer>();
        QVERIFY(_server->isListening());
        _server->setFile("/song.mp3", _song);
        // Started once for the whole run; the tests let each downloader finish without ending the
        // thread.
        _transferThread.start();
    }

    void cleanupTestCase()
    {
        // A QThread must not be destroyed while it runs, so the loop is told to quit and is then
        // waited for. Deletions still posted to the thread are carried out as it finishes.
        _transferThread.quit();
        _transferThread.wait();
    }

    void init()
    {
        // Runs before each data row as well as each plain test. The ini file is removed before the
        // new MusicSizeFile is made on its path, so no size from the previous case can be read in.
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().mkpath(folder()));
        QFile::remove(_dir.filePath("music.ini"));
        _sizes = QSharedPointer<MusicSizeFile>::create(_dir.filePath("music.ini"));
        // Clears faults only; files and redirects set by earlier cases are not taken back here, so
        // a test sets those it depends on.
        _server->setFaults({});
        _server->clearRequests();
    }

    // In these rows recorded 0 means no size is stored beforehand, status 0 means no error status
    // is forced, and dropAfter -1 means the connection is not cut.
    void download_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<int>("recorded");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("noLength");
        QTest::addColumn<int>("dropAfter");
        QTest::addColumn<QString>("expectRange"); // empty: no request at all
        QTest::addColumn<QByteArray>("expectFile");
        QTest::addColumn<int>("expectRecorded");
        QTest::addColumn<qlonglong>("expectTotal"); // -1: no startDownload
        QTest::addColumn<QString>("expectLog");

        const QByteArray song = _song;
        const QByteArray empty("");
        const QByteArray garbage(3 * MB, 'x');
        const QString fromZero = "bytes=0-";
        const QString from3 = QString("bytes=%1-").arg(3 * MB);

        // The 5 MB on disk equal the 5 MB recorded, which is what marks a file as complete:
        // finished() comes without a request and without a total.
        QTest::newRow("complete file, no request")
            << true << song << 5 * MB << 0 << false << false << -1 << "" << song << 5 * MB << -1LL << "";
        QTest::newRow("missing file fetched from zero") << false << empty << 0 << 0 << false << false << -1 << fromZero
                                                        << song << 5 * MB << qlonglong(5 * MB) << "";
        QTest::newRow("empty file with nothing recorded fetched from zero")
            << true << empty << 0 << 0 << false << false << -1 << fromZero << song << 5 * MB << qlonglong(5 * MB) << "";
        // A recorded size alone does not make a resume; the offset comes from the bytes on disk,
        // here 0.
        QTest::newRow("empty file with a size recorded fetched from zero")
            << true << empty << 5 * MB << 0 << false << false << -1 << fromZero << song << 5 * MB << qlonglong(5 * MB)
            << "";
        // The request starts at 3 * 1048576, "bytes=3145728-", and the server sends the last 2 MB,
        // yet the announced total is the whole 5 MB.
        QTest::newRow("3 MB of 5 MB resumed") << true << song.left(3 * MB) << 5 * MB << 0 << false << false << -1
                                              << from3 << song << 5 * MB << qlonglong(5 * MB) << "";
        // The record of 7 MB disagrees with the real 5 MB on purpose: a resume that wrote the
        // record again would turn it into 5 MB, while the announced total comes from the server's
        // answer.
        QTest::newRow("resume leaves the record alone") << true << song.left(3 * MB) << 7 * MB << 0 << false << false
                                                        << -1 << from3 << song << 7 * MB << qlonglong(5 * MB) << "";
        // The old content is filler that does not match the song, so appending the full answer to
        // it, or leaving part of it in place, would fail the comparison.
        QTest::newRow("range ignored: file rewritten from its start")
            << true << garbage << 5 * MB << 0 << true << false << -1 << from3 << song << 5 * MB << qlonglong(5 * MB)
            << "range ignored by server";
        QTest::newRow("404 on a fresh download writes nothing")
            << true << empty << 0 << 404 << false << false << -1 << fromZero << empty << 0 << -1LL
            << "download failed,status: 404";
        QTest::newRow("500 on a resume leaves the partial file")
            << true << song.left(3 * MB) << 5 * MB << 500 << false << false << -1 << from3 << song.left(3 * MB)
            << 5 * MB << -1LL << "download failed,status: 500";
        QTest::newRow("404 on a resume leaves the partial file")
            << true << song.left(3 * MB) << 5 * MB << 404 << false << false << -1 << from3 << song.left(3 * MB)
            << 5 * MB << -1LL << "download failed,status: 404";
        // Without a stated length there is no total to announce, so startDownload stays silent and
        // the size is known only once the body has ended properly.
        QTest::newRow("no Content-Length: complete size recorded at the end")
            << true << empty << 0 << 0 << false << true << -1 << fromZero << song << 5 * MB << -1LL << "";
        // With no length stated, a cut at 1 MB must not be taken for the end: recording 1 MB would
        // make the partial file look complete to the next run.
        QTest::newRow("no Content-Length, dropped: nothing recorded")
            << true << empty << 0 << 0 << false << true << MB << fromZero << song.left(MB) << 0 << -1LL
            << "download failed,";
        // Here the length was stated, so 5 MB is recorded although 1 MB is on disk; that
        // difference is what lets a later run see the file as partial.
        QTest::newRow("fresh download dropped after 1 MB keeps it")
            << true << empty << 0 << 0 << false << false << MB << fromZero << song.left(MB) << 5 * MB
            << qlonglong(5 * MB) << "download failed,";
        // dropAfter counts the body bytes of this answer, not the position in the file: 3 MB on
        // disk plus 1 MB sent leaves 4 MB.
        QTest::newRow("resume dropped after 1 MB more keeps 4 MB")
            << true << song.left(3 * MB) << 5 * MB << 0 << false << false << MB << from3 << song.left(4 * MB) << 5 * MB
            << qlonglong(5 * MB) << "download failed,";
    }

    void download()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, initial);
        QFETCH(int, recorded);
        QFETCH(int, status);
        QFETCH(bool, ignoreRange);
        QFETCH(bool, noLength);
        QFETCH(int, dropAfter);
        QFETCH(QString, expectRange);
        QFETCH(QByteArray, expectFile);
        QFETCH(int, expectRecorded);
        QFETCH(qlonglong, expectTotal);
        QFETCH(QString, expectLog);

        if (exists)
            writeSong(initial);
        // A zero is left unset rather than stored; the rows that expect 0 afterwards rely on an
        // unknown id reading as 0.
        if (recorded)
            _sizes->setMusicSize(7, recorded);
        TestHttpServer::Faults faults;
        faults.status = status;
        faults.ignoreRange = ignoreRange;
        faults.noContentLength = noLength;
        faults.dropAfter = dropAfter;
        _server->setFaults(faults);
        // Has to be registered before the run, and the test fails if the message does not come.
        // Only the "range ignored" text is an info message, hence the choice by prefix; the
        // escaped pattern may match anywhere in the line.
        if (!expectLog.isEmpty()) {
            const QtMsgType type = expectLog.startsWith("range") ? QtInfoMsg : QtWarningMsg;
            QTest::ignoreMessage(type, QRegularExpression(QRegularExpression::escape(expectLog)));
        }

        auto recorder = run(_server->url("/song.mp3"));

        QCOMPARE(recorder->finished, 1);
        const auto requests = _server->requests();
        if (expectRange.isEmpty()) {
            QCOMPARE(requests.size(), 0);
        } else {
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests.first().range, expectRange);
            // Offsets and lengths are counted in bytes of the file itself; a compressed body would
            // make both disagree with what is on disk.
            QCOMPARE(requests.first().acceptEncoding, QString("identity"));
        }
        const QByteArray file = readSong();
        // The sizes are compared first so that a mismatch reports two numbers; the megabytes of
        // content are then compared as a plain true or false.
        QCOMPARE(file.size(), expectFile.size());
        QVERIFY(file == expectFile);
        QCOMPARE(_sizes->getMusicSize(7), expectRecorded);
        if (expectTotal < 0) {
            QVERIFY(recorder->totals.isEmpty());
        } else {
            QCOMPARE(recorder->totals, QList<qlonglong>() << expectTotal);
        }
        // Progress counts the bytes on disk, from what was there before.
        if (!recorder->received_.isEmpty()) {
            // A resume from 3 MB must report more than 3145728 in its first progress. When the
            // range is ignored the file is rewritten from its start, so the count begins again at
            // 0.
            const qlonglong base = ignoreRange ? 0 : initial.size();
            QVERIFY(recorder->received_.first() > base);
            QCOMPARE(recorder->received_.last(), qlonglong(file.size()));
            QVERIFY(std::is_sorted(recorder->received_.begin(), recorder->received_.end()));
        }
    }

    // A file over the bound is refused on the length its answer states, or
    // cut off once it grows past the bound; none of it stays on disk, no
    // size is recorded for it, and the download has failed. At the bound it
    // is fetched as any other.
    void oversizedFile_data()
    {
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<int>("recorded");
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("noLength");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("expectRecorded");

        const QByteArray empty("");
        // The song is 5 MB, so a bound of 4 MB refuses it and a bound of 5 MB just admits it.
        const qint64 under = 4 * MB;
        const qint64 exact = 5 * MB;
        QTest::newRow("Content-Length over the bound") << under << empty << 0 << false << false << true << 0;
        QTest::newRow("chunked past the bound") << under << empty << 0 << false << true << true << 0;
        // The 2 MB still to come would fit under 4 MB, so the bound has to be held against the
        // whole file. The size recorded before the download stays, although the partial file is
        // emptied.
        QTest::newRow("resume of a file whose whole is over the bound")
            << under << _song.left(3 * MB) << 5 * MB << false << false << true << 5 * MB;
        QTest::newRow("range ignored, whole file over the bound")
            << under << QByteArray(3 * MB, 'x') << 5 * MB << true << false << true << 5 * MB;
        // The bound is inclusive: 5 MB against 5 MB is not more, so the download completes.
        QTest::newRow("Content-Length at the bound") << exact << empty << 0 << false << false << false << 5 * MB;
        QTest::newRow("chunked up to the bound") << exact << empty << 0 << false << true << false << 5 * MB;
        QTest::newRow("resume up to the bound")
            << exact << _song.left(3 * MB) << 5 * MB << false << false << false << 5 * MB;
    }

    void oversizedFile()
    {
        QFETCH(qint64, maxBytes);
        QFETCH(QByteArray, initial);
        QFETCH(int, recorded);
        QFETCH(bool, ignoreRange);
        QFETCH(bool, noLength);
        QFETCH(bool, refused);
        QFETCH(int, expectRecorded);

        writeSong(initial);
        if (recorded)
            _sizes->setMusicSize(7, recorded);
        TestHttpServer::Faults faults;
        faults.ignoreRange = ignoreRange;
        faults.noContentLength = noLength;
        _server->setFaults(faults);
        // A plain string must match the whole message, unlike a pattern; the 4 MB rows expect
        // "download refused,more than 4194304 bytes,id: 7".
        if (refused)
            QTest::ignoreMessage(
                QtWarningMsg, qPrintable(QString("download refused,more than %1 bytes,id: 7").arg(maxBytes)));
        if (ignoreRange && !refused)
            QTest::ignoreMessage(QtInfoMsg, "range ignored by server, rewriting id: 7");

        // Built here instead of through run(), because the bound has to be passed in and outcome()
        // read from the downloader after it has finished.
        OwnedDownloader downloader = make(_server->url("/song.mp3"), QString(), 7, maxBytes);
        Recorder recorder(downloader.get());
        downloader->start();
        QTRY_COMPARE(recorder.finished, 1);
        QCOMPARE(downloader->outcome(), refused ? Downloader::Outcome::Failed : Downloader::Outcome::Complete);
        // One request in the refused rows too: a refusal is final and is not tried again.
        QCOMPARE(_server->requests().size(), 1);
        const QByteArray file = readSong();
        if (refused) {
            QCOMPARE(file.size(), 0);
            // Refused on its headers: nothing announced.
            if (!noLength)
                QVERIFY(recorder.totals.isEmpty());
        } else {
            QVERIFY(file == _song);
        }
        QCOMPARE(_sizes->getMusicSize(7), expectRecorded);
    }

    // The bound the controller's downloads have: a file of 5 GiB is refused on
    // its headers (the server's copy is sparse; nothing of it is sent).
    void fileOverTheDefaultBoundIsRefused()
    {
        const QString source = _dir.filePath("five-gib");
        {
            // The inner block closes the file before the server is given its path.
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The LL suffix makes the product 64 bits wide: 5 * 1024 * 1048576 is 5368709120,
            // which does not fit in an int.
            QVERIFY(file.resize(5LL * 1024 * MB));
        }
        _server->setDiskFile("/five-gib.wav", source);
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QString("download refused,more than %1 bytes,id: 7").arg(Downloader::kMaxResourceBytes)));
        OwnedDownloader downloader = make(_server->url("/five-gib.wav"));
        Recorder recorder(downloader.get());
        downloader->start();
        QTRY_COMPARE(recorder.finished, 1);
        QCOMPARE(downloader->outcome(), Downloader::Outcome::Failed);
        QCOMPARE(readSong().size(), 0);
        QCOMPARE(_sizes->getMusicSize(7), 0);
        QVERIFY(recorder.totals.isEmpty());
        QFile::remove(source);
    }

    void interruptedDownloadResumesToIdenticalFile()
    {
        TestHttpServer::Faults faults;
        // An offset of 2097275 bytes, which is no multiple of a megabyte, so a resume that rounded
        // its position would leave a gap or an overlap.
        faults.dropAfter = 2 * MB + 123;
        _server->setFaults(faults);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("download failed,"));
        run(_server->url("/song.mp3"));
        QCOMPARE(readSong().size(), 2 * MB + 123);

        _server->setFaults({});
        auto recorder = run(_server->url("/song.mp3"));
        QVERIFY(readSong() == _song);
        QCOMPARE(recorder->totals, QList<qlonglong>() << qlonglong(_song.size()));
        QCOMPARE(recorder->received_.last(), qlonglong(_song.size()));
        // The request list is not cleared between the two runs, so it holds both: the first from
        // 0, the second from the exact length left on disk.
        const auto requests = _server->requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).range, QString("bytes=0-"));
        QCOMPARE(requests.at(1).range, QString("bytes=%1-").arg(2 * MB + 123));

        // Complete now: the next run asks nothing.
        _server->clearRequests();
        run(_server->url("/song.mp3"));
        QCOMPARE(_server->requests().size(), 0);
    }

    void slowBodyArrivesWhole()
    {
        TestHttpServer::Faults faults;
        // 1 MB in chunks of 32 KiB makes 32 chunks, and 32 delays of 15 ms add up to about 480 ms.
        faults.chunkSize = 32 * 1024;
        faults.chunkDelayMs = 15;
        _server->setFaults(faults);
        const QByteArray small = _song.left(MB);
        _server->setFile("/slow.mp3", small);

        auto recorder = run(_server->url("/slow.mp3"));
        QVERIFY(readSong() == small);
        QCOMPARE(_sizes->getMusicSize(7), MB);
        // About half a second of trickling body: several reports, not one per read.
        QVERIFY(recorder->received_.size() >= 3);
        // Fewer reports than the 32 chunks shows that progress is gathered over time; the last
        // report must still carry the full size.
        QVERIFY(recorder->received_.size() < 32);
        QVERIFY(std::is_sorted(recorder->received_.begin(), recorder->received_.end()));
        QCOMPARE(recorder->received_.last(), qlonglong(MB));
    }

    void stallLongerThanReadTimeoutKeepsPartialFile()
    {
        TestHttpServer::Faults faults;
        faults.stallAfter = 256 * 1024;
        // The silence has to outlast the downloader's read timeout; if that were raised above
        // three seconds, the transfer would carry on and the expected failure would not come.
        faults.stallMs = 3000;
        _server->setFaults(faults);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("download failed,"));
        run(_server->url("/song.mp3"));
        QVERIFY(readSong() == _song.left(256 * 1024));
        // The full size was recorded when the answer's headers came, so the 256 KiB left on disk
        // count as partial and can be resumed.
        QCOMPARE(_sizes->getMusicSize(7), 5 * MB);
    }

    void portAndQueryOfTheUrl()
    {
        const QByteArray data = _song.left(100000);
        _server->setFile("/media/song one.mp3", data);
        // "%20" has to reach the server as a space in the path, while the query and the fragment
        // are dropped before the request is made.
        run(_server->url("/media/song%20one.mp3?token=abc&x=1#part"));
        QVERIFY(readSong() == data);
        const auto requests = _server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, QString("/media/song one.mp3"));
        QVERIFY(!requests.first().target.contains('?'));
        QCOMPARE(requests.first().paramCount, 0);
    }

    void redirectOnTheSameServerIsFollowed()
    {
        // The moved page's body is read to its end, so the file's answer is
        // read whole from the same connection after it.
        _server->setRedirect("/moved.mp3", "/song.mp3");
        auto recorder = run(_server->url("/moved.mp3"));
        QCOMPARE(recorder->finished, 1);
        QVERIFY(readSong() == _song);
        QCOMPARE(_sizes->getMusicSize(7), 5 * MB);
        QCOMPARE(recorder->received_.last(), qlonglong(_song.size()));
        const auto requests = _server->requests();
        // Both hops are logged, and the range header has to be sent again on the second one.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).path, QString("/moved.mp3"));
        QCOMPARE(requests.at(1).path, QString("/song.mp3"));
        QCOMPARE(requests.at(1).range, QString("bytes=0-"));
    }

    // A redirect may not take an https download to plain http; any other
    // redirect is followed.
    void redirectsStayOnHttps_data()
    {
        QTest::addColumn<bool>("fromTls");
        QTest::addColumn<bool>("toTls");
        QTest::addColumn<bool>("followed");
        QTest::newRow("https to http refused") << true << false << false;
        QTest::newRow("http to https followed") << false << true << true;
        QTest::newRow("https to https followed") << true << true << true;
    }

    void redirectsStayOnHttps()
    {
        QFETCH(bool, fromTls);
        QFETCH(bool, toTls);
        QFETCH(bool, followed);
        TestPki pki;
        QVERIFY(makeTestPki(_dir.path(), "server", &pki));
        TestHttpServer tls(pki.serverCert, pki.serverKey);
        QVERIFY(tls.isListening());
        // References, so both can name the same server: https to https redirects within tls, and
        // the mixed rows cross between tls and the plain server.
        TestHttpServer &to = toTls ? tls : *_server;
        TestHttpServer &from = fromTls ? tls : *_server;
        to.setFile("/song.mp3", _song);
        from.setRedirect("/moved.mp3", to.url("/song.mp3"));

        // Held in an optional so that the trust can be withdrawn by reset() right after the run,
        // before the checks; it must be in place before the download starts.
        std::optional<TrustedCa> ca(std::in_place, pki.caCert);
        QVERIFY(ca->trusted());
        // Only the start of the message is matched, because the rest of the address holds the port
        // of the running server.
        if (!followed)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^download redirect refused,https to http: http://"));
        auto recorder = run(from.url("/moved.mp3"));
        ca.reset();

        QCOMPARE(recorder->finished, 1);
        if (followed) {
            QVERIFY(readSong() == _song);
        } else {
            QCOMPARE(readSong().size(), 0);
            // In the refused row the plain server is the redirect's target, so zero requests there
            // shows that the downloader never went to it.
            QCOMPARE(_server->requests().size(), 0);
        }
    }

    void httpsVerifiesTheServer_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("server's CA trusted") << true;
        QTest::newRow("unknown CA") << false;
    }

    void httpsVerifiesTheServer()
    {
        QFETCH(bool, trusted);
        TestPki pki, other;
        QVERIFY(makeTestPki(_dir.path(), "server", &pki));
        // A second authority, unrelated to the server's certificate. The failing row trusts this
        // one, so the rows differ only in whose authority is trusted, not in whether one was
        // added.
        QVERIFY(makeTestPki(_dir.path(), "other", &other));
        TestHttpServer tls(pki.serverCert, pki.serverKey);
        QVERIFY(tls.isListening());
        tls.setFile("/song.mp3", _song);

        // The system's trust store is what the downloader uses.
        std::optional<TrustedCa> ca(std::in_place, trusted ? pki.caCert : other.caCert);
        QVERIFY(ca->trusted());
        if (!trusted)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("download failed,"));
        auto recorder = run(tls.url("/song.mp3"));
        ca.reset();

        QCOMPARE(recorder->finished, 1);
        if (trusted) {
            QCOMPARE(tls.requests().size(), 1);
            QVERIFY(readSong() == _song);
            QCOMPARE(_sizes->getMusicSize(7), 5 * MB);
        } else {
            // The connection fails during the TLS handshake, before an HTTP request is sent, so
            // nothing is logged, written or recorded.
            QCOMPARE(tls.requests().size(), 0);
            QCOMPARE(readSong().size(), 0);
            QCOMPARE(_sizes->getMusicSize(7), 0);
        }
    }

    void target_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");

        QTest::newRow("https default port")
            << "https://cdn.example.com/a/b.mp3" << true << true << "cdn.example.com" << 443 << "/a/b.mp3";
        QTest::newRow("http default port")
            << "http://cdn.example.com/b.mp3" << true << false << "cdn.example.com" << 80 << "/b.mp3";
        // The named port replaces the default 443, "%20" is decoded to a space and "?sig=1" is
        // left out of the path.
        QTest::newRow("https named port, query dropped") << "https://cdn.example.com:8443/x%20y.mp3?sig=1" << true
                                                         << true << "cdn.example.com" << 8443 << "/x y.mp3";
        QTest::newRow("upper-case scheme") << "HTTP://h:8080/z" << true << false << "h" << 8080 << "/z";
        QTest::newRow("no path") << "http://h" << true << false << "h" << 80 << "/";
        // For invalid URLs the remaining columns are fillers; target() returns before it compares
        // them.
        QTest::newRow("other scheme") << "ftp://h/z.mp3" << false << false << "" << 0 << "";
        QTest::newRow("no scheme") << "h/z.mp3" << false << false << "" << 0 << "";
        QTest::newRow("empty") << "" << false << false << "" << 0 << "";
    }

    void target()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        const Downloader::Target target = Downloader::target(url);
        QCOMPARE(target.valid, valid);
        if (!valid)
            return;
        // QTEST compares with the named column of the current row, so these columns need no
        // QFETCH.
        QTEST(target.tls, "tls");
        QTEST(target.host, "host");
        QTEST(target.port, "port");
        QTEST(target.path, "path");
    }

    void invalidUrlFinishesWithoutRequest_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("logged");
        QTest::newRow("another scheme") << "ftp://127.0.0.1/x"
                                        << "url: ftp://127.0.0.1/x  is invalid";
        // The URL comes from a task document in the state folder, which
        // another account can write: its line breaks make no log line.
        QTest::newRow("line breaks in it")
            << "ftp://127.0.0.1/x\n[2027-01-01 00:00:00.000] forged\r"
            << "url: ftp://127.0.0.1/x\\n[2027-01-01 00:00:00.000] forged\\r  is invalid";
    }

    void invalidUrlFinishesWithoutRequest()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        // The whole message has to match, so a raw line break in the log, in place of a backslash
        // and a letter, would fail the row.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(logged));
        auto recorder = run(url);
        QCOMPARE(recorder->finished, 1);
        QCOMPARE(_server->requests().size(), 0);
    }

    void folderThatCannotBeCreated()
    {
        QFile blocker(_dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The parent of this folder is a regular file, so creating the directory has to fail
        // whatever rights the user has.
        const QString folder = _dir.filePath("blocker/music");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("create dir: .*blocker/music err"));
        auto recorder = run(_server->url("/song.mp3"), folder);
        QCOMPARE(recorder->finished, 1);
        // The folder is dealt with before the network: a download that has nowhere to write sends
        // no request, but still reports finished().
        QCOMPARE(_server->requests().size(), 0);
    }

    void stopBeforeStartOnlyFinishes()
    {
        OwnedDownloader downloader = make(_server->url("/song.mp3"));
        Recorder recorder(downloader.get());
        // A stop() that comes first must be remembered, not lost: the later start() sends no
        // request, yet finished() is still emitted once for an owner that waits for it.
        downloader->stop();
        downloader->start();
        QTRY_COMPARE(recorder.finished, 1);
        QCOMPARE(_server->requests().size(), 0);
    }

    void downloadsTakeTurnsOnTheGivenThread()
    {
        const QByteArray small = _song.left(100000);
        for (int id : { 1, 2 }) {
            const QString path = QStringLiteral("/%1.mp3").arg(id);
            _server->setFile(path, small);
            OwnedDownloader downloader = make(_server->url(path), QString(), id);
            // The downloader lives on the given thread even before start(), so its queued calls
            // and its deletion run there.
            QCOMPARE(downloader->thread(), &_transferThread);
            Recorder recorder(downloader.get());
            downloader->start();
            QTRY_COMPARE(recorder.finished, 1);
            QVERIFY(readSong(id) == small);
        }
        // Two downloads have ended and one downloader after the other was let go, but the thread
        // belongs to the caller and must still be running.
        QVERIFY(_transferThread.isRunning());
    }

    void shortDiskWriteCancelsTheTransfer()
    {
        if (!FileSizeLimit::supported())
            QSKIP("this system cannot limit the size of a process's files");
        // Files of this process may not grow past 1 MiB: writes beyond fail.
        std::optional<FileSizeLimit> limit(std::in_place, MB);
        QVERIFY(limit->applied());
        // Two messages are expected: the failed write is logged, and the transfer is then
        // cancelled instead of reading on with nowhere to put the data.
        QTest::ignoreMessage(QtWarningMsg, "file write failed");
        QTest::ignoreMessage(QtWarningMsg, "download failed, Canceled");
        auto recorder = run(_server->url("/song.mp3"));
        // Lifted before the second run below, which has to write past 1 MiB to complete the song.
        limit.reset();

        QCOMPARE(recorder->finished, 1);
        const QByteArray partial = readSong();
        // An upper limit, not an exact size; the check after it makes sure that whatever was kept
        // is an unbroken start of the song, which a resume can build on.
        QVERIFY(partial.size() <= MB);
        QVERIFY(partial == _song.left(partial.size()));
        // The next attempt resumes from what reached the disk.
        run(_server->url("/song.mp3"));
        QVERIFY(readSong() == _song);
    }

    void stopCutsTheTransfer()
    {
        TestHttpServer::Faults faults;
        faults.chunkDelayMs = 50; // 80 chunks: about four seconds in all
        _server->setFaults(faults);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("download failed,"));
        OwnedDownloader downloader = make(_server->url("/song.mp3"));
        Recorder recorder(downloader.get());
        downloader->start();
        // Waits for the first progress report, so that stop() meets a transfer already under way
        // and not one still waiting to begin.
        QTRY_VERIFY(!recorder.received_.isEmpty());
        // The owner's cut: from another thread, without waiting.
        downloader->stop();
        // Two seconds is well below the time the whole slowed body needs, so a stop() that merely
        // let the transfer run out would fail here.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.finished, 1, 2000);
        // Lets go of the stopped downloader before run() makes another one for the same file.
        downloader.reset();
        const QByteArray partial = readSong();
        QVERIFY(partial.size() < _song.size());
        QVERIFY(partial == _song.left(partial.size()));

        // The thread goes on to the next download, which resumes the file.
        _server->setFaults({});
        run(_server->url("/song.mp3"));
        QVERIFY(readSong() == _song);
    }
};

// The guiless main creates a QCoreApplication, which is enough for the event loop. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
