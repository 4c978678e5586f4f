// Where the player keeps its state, and who installs its updates, on this
// system: on Windows %ProgramData%\Tonvale whatever the program folder, and
// always the updater; on Linux the package layout's /var/lib/tonvale (see
// tst_runtimefiles) or beside the programs, and the root update service
// wherever the programs are not this account's to replace.
#include "Util/statefolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

class TestStateFolder : public QObject
{
    Q_OBJECT

private slots:
    void folder_data();
    void folder();
    void updatedByService_data();
    void updatedByService();
};

void TestStateFolder::folder_data()
{
    QTest::addColumn<QString>("programs");
    QTest::newRow("Program Files") << "Program Files/Tonvale";
    QTest::newRow("a folder of its own") << "Tonvale";
    QTest::newRow("build folder") << "build/bin";
}

void TestStateFolder::folder()
{
    QFETCH(QString, programs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QDir(dir.path()).canonicalPath() + QLatin1Char('/') + programs;
    QVERIFY(QDir().mkpath(folder));
#ifdef Q_OS_WIN
    // The common application data folder, not the program's.
    const QString programData = QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData"));
    QVERIFY(!programData.isEmpty());
    QCOMPARE(StateFolder::of(folder).toLower(), (programData + QStringLiteral("/Tonvale")).toLower());
#else
    QCOMPARE(StateFolder::of(folder), folder);
#endif
}

void TestStateFolder::updatedByService_data()
{
    QTest::addColumn<bool>("stateBeside");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("service");
#ifdef Q_OS_WIN
    // The updater, elevated, in every case.
    QTest::newRow("state elsewhere") << false << true << false;
    QTest::newRow("state beside") << true << true << false;
#else
    QTest::newRow("state beside, writable") << true << true << false;
    QTest::newRow("state elsewhere") << false << true << true;
    // Root may write anywhere: only a real account sees the folder closed.
    if (::geteuid() != 0)
        QTest::newRow("state beside, not writable") << true << false << true;
#endif
}

void TestStateFolder::updatedByService()
{
    QFETCH(bool, stateBeside);
    QFETCH(bool, writable);
    QFETCH(bool, service);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programs = dir.filePath(QStringLiteral("programs"));
    const QString state = stateBeside ? programs : dir.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(programs));
    QVERIFY(QDir().mkpath(state));
    if (!writable)
        QVERIFY(QFile::setPermissions(programs, QFile::ReadOwner | QFile::ExeOwner));
    QCOMPARE(StateFolder::updatedByService(programs, state), service);
    QFile::setPermissions(programs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QTEST_GUILESS_MAIN(TestStateFolder)
#include "tst_statefolder.moc"
