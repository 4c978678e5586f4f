// A song of 3 GiB, past every 32-bit size: it is fetched, recorded in
// music.ini with its full length and judged complete. Slow (it writes 3 GiB
// to the test's folder), so it is a test of its own, labelled "slow".
//
// The server's copy is a sparse file (truncate): it takes no disk space and
// reads as zeros. Only the downloaded copy takes 3 GiB, and it is deleted at
// the end, whatever the outcome.
#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <limits>
#include <memory>

namespace {
constexpr qint64 kSize = 3LL * 1024 * 1024 * 1024;
constexpr int kId = 7001;
} // namespace

class TestLargeDownload : public QObject
{
    Q_OBJECT

private slots:
    void threeGibibyteSongCompletesAndIsRecorded()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = dir.filePath("source");
        const QString music = dir.filePath("music");
        const QString song = music + QStringLiteral("/%1").arg(kId);
        // Whatever happens below, the 3 GiB go.
        const auto removeFiles = qScopeGuard([&] {
            QFile::remove(song);
            QFile::remove(source);
        });
        QVERIFY(QDir().mkpath(music));
        // Room for the copy and some to spare for the rest of the machine.
        const qint64 available = QStorageInfo(music).bytesAvailable();
        if (available < kSize + kSize / 2)
            QSKIP(qPrintable(QStringLiteral("needs 4.5 GiB free in %1, has %2 bytes").arg(music).arg(available)));
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(kSize)); // sparse: no block written
        }
        TestHttpServer server;
        QVERIFY(server.isListening());
        server.setDiskFile(QStringLiteral("/big"), source);

        const QString sizeFile = dir.filePath("music.ini");
        auto controller = std::make_unique<DownloadContorller>(
            sizeFile, [music] { return music; }, [] { return 1; });
        controller->setPumpInterval(20);
        // The largest size and progress the queue's row showed.
        DownloadModel *model = controller->model().data();
        qint64 shownTotal = 0;
        qint64 shownReceived = 0;
        connect(model, &QAbstractItemModel::dataChanged, this, [&] {
            const QSharedPointer<DownloadItem> item = model->itemAt(0);
            if (item) {
                shownTotal = std::max(shownTotal, item->total);
                shownReceived = std::max(shownReceived, item->received);
            }
        });

        auto resource = QSharedPointer<stru_Resources>::create();
        resource->id = kId;
        resource->name = QStringLiteral("three gibibytes");
        resource->url = server.url(QStringLiteral("/big"));
        auto task = QSharedPointer<stru_Task>::create();
        task->id = 1;
        task->resources = { resource };
        controller->append(task);
        QTRY_COMPARE(model->rowCount(), 1);
        controller->start();
        // About 3 GiB through loopback and onto the disk.
        QTRY_VERIFY_WITH_TIMEOUT(model->rowCount() == 0, 540000);

        QCOMPARE(QFileInfo(song).size(), kSize);
        QCOMPARE(controller->getMusicSize(kId), kSize);
        QCOMPARE(QFileInfo(song).size(), controller->getMusicSize(kId));
        QVERIFY(controller->isPlayable(kId));
        QCOMPARE(shownTotal, kSize);
        QVERIFY(shownReceived > std::numeric_limits<qint32>::max());
        // The record on disk, as the next start reads it.
        controller.reset();
        QFile ini(sizeFile);
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains(QStringLiteral("size=%1\n").arg(kSize).toLatin1()));
        DownloadContorller again(
            sizeFile, [music] { return music; }, [] { return 1; });
        QCOMPARE(again.getMusicSize(kId), kSize);
        QCOMPARE(QFileInfo(song).size(), again.getMusicSize(kId));
        // Complete: a new scan queues nothing.
        again.append(task);
        std::atomic_bool scanned { false };
        QMetaObject::invokeMethod(
            &again, [&scanned] { scanned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(scanned);
        QCoreApplication::processEvents();
        QCOMPARE(again.model()->rowCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLargeDownload)
#include "tst_largedownload.moc"
