// The player's side of the launcher contract that needs no launcher: a
// running player notices that its program file was replaced (an update put
// the new version in place) and asks to be restarted into it.
#include "launcherwatch.h"

#include <QFile>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
} // namespace

class TestLauncherWatch : public QObject
{
    Q_OBJECT

private slots:
    void programReplacedIsNoticed_data()
    {
        QTest::addColumn<QString>("how");
        // The installers' way: the new file beside, renamed over the old.
        QTest::newRow("renamed into place") << "rename";
        QTest::newRow("written anew in place") << "rewrite";
        // Between an installer's remove and its write the file is missing.
        QTest::newRow("removed, then written again") << "remove";
    }

    void programReplacedIsNoticed()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString program = dir.filePath("Tonvale");
        const QString untouched = dir.filePath("Other");
        QVERIFY(writeFile(program, "version 1"));
        QVERIFY(writeFile(untouched, "version 1"));
        // A live launcher, as far as they can tell: none is started.
        QLockFile launcher(dir.filePath("key.launcher.lock"));
        QVERIFY(launcher.tryLock(0));
        LauncherWatch watch(dir.path(), "key", nullptr, program);
        LauncherWatch control(dir.path(), "key", nullptr, untouched);
        QSignalSpy replaced(&watch, &LauncherWatch::programReplaced);
        QSignalSpy controlReplaced(&control, &LauncherWatch::programReplaced);
        watch.watch(nullptr);
        control.watch(nullptr);

        if (how == "rename") {
            QVERIFY(writeFile(program + ".new", "version 2, longer"));
            QVERIFY(QFile::remove(program));
            QVERIFY(QFile::rename(program + ".new", program));
        } else if (how == "rewrite") {
            QVERIFY(writeFile(program, "version 2, longer"));
        } else {
            QVERIFY(QFile::remove(program));
            QVERIFY(writeFile(program, "version 2, longer"));
        }
        // Once changed and then settled for a check.
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 4 * LauncherWatch::kCheckIntervalMs + 1000);
        // The untouched one had as many checks and stays.
        QVERIFY(controlReplaced.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLauncherWatch)
#include "tst_launcherwatch.moc"
