// Where an installed program keeps the state of every account, by the player's
// rule and by the launcher's own copy of it. On Windows: %ProgramFiles%\Tonvale
// keeps it in %ProgramData%\Tonvale, anything else beside the programs. Linux's
// rule (<root>/usr/lib/tonvale to <root>/var/lib/tonvale) is checked by
// tst_runtimefiles.
#include "App/application.h"
#include "watchdog.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

class TestStateFolderRule : public QObject
{
    Q_OBJECT

private slots:
    void windowsInstall_data();
    void windowsInstall();
    void updatedByService_data();
    void updatedByService();
    void updateFolder();
};

void TestStateFolderRule::windowsInstall_data()
{
    QTest::addColumn<QString>("programs"); // below C:/
    QTest::addColumn<QString>("state"); // empty: the program folder itself

    QTest::newRow("installed") << "Program Files/Tonvale"
                               << "C:/ProgramData/Tonvale";
    QTest::newRow("installed, named in other case") << "program files/TONVALE"
                                                    << "C:/ProgramData/Tonvale";
    QTest::newRow("look-alike name") << "Program Files/Tonvale-old" << QString();
    QTest::newRow("below the install") << "Program Files/Tonvale/bin" << QString();
    QTest::newRow("elsewhere") << "Tonvale" << QString();
}

void TestStateFolderRule::windowsInstall()
{
    QFETCH(QString, programs);
    QFETCH(QString, state);
    if (QSysInfo::kernelType() != QLatin1String("winnt"))
        QSKIP("Windows' rule (Linux's is checked by tst_runtimefiles)");
    // This runs in a Wine prefix of its own, made for the test and removed
    // after it: the folders can be made there.
    const QString folder = QStringLiteral("C:/") + programs;
    QVERIFY(QDir().mkpath(folder));
    const QString expected = state.isEmpty() ? folder : state;
    QCOMPARE(Application::stateFolderOf(folder), expected);
    QCOMPARE(Watchdog::stateFolderOf(folder), expected);
    // Backslashes, as Windows names the folder.
    QCOMPARE(Application::stateFolderOf(QDir::toNativeSeparators(folder))
                 .compare(state.isEmpty() ? QDir::toNativeSeparators(folder) : state, Qt::CaseInsensitive),
        0);
}

void TestStateFolderRule::updatedByService_data()
{
    QTest::addColumn<bool>("stateBeside");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("service");
    if (QSysInfo::kernelType() == QLatin1String("winnt")) {
        // The updater, elevated, in every case.
        QTest::newRow("state elsewhere") << false << true << false;
        QTest::newRow("state beside") << true << true << false;
    } else {
        QTest::newRow("state beside, writable") << true << true << false;
        QTest::newRow("state elsewhere") << false << true << true;
        // Root may write anywhere: only another account sees the folder closed.
        if (qEnvironmentVariable("USER") != QLatin1String("root") && QDir::homePath() != QLatin1String("/root"))
            QTest::newRow("state beside, not writable") << true << false << true;
    }
}

void TestStateFolderRule::updatedByService()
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
    QCOMPARE(Application::programsUpdatedByService(programs, state), service);
    QFile::setPermissions(programs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestStateFolderRule::updateFolder()
{
    // Where the launcher looks for update-pending.json and previous/: where
    // the updater (Windows: with the programs, which only administrators
    // change) or the root update service (a Linux package: with the state)
    // keeps them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programs = QDir(dir.path()).canonicalPath() + QStringLiteral("/root/usr/lib/tonvale");
    QVERIFY(QDir().mkpath(programs));
    if (QSysInfo::kernelType() == QLatin1String("winnt")) {
        QCOMPARE(Watchdog::updateFolderOf(programs), programs);
        QCOMPARE(Watchdog::updateFolderOf(QStringLiteral("C:/Program Files/Tonvale")),
            QStringLiteral("C:/Program Files/Tonvale"));
    } else {
        QCOMPARE(Watchdog::updateFolderOf(programs), Watchdog::stateFolderOf(programs));
        QCOMPARE(Watchdog::updateFolderOf(programs),
            QDir(dir.path()).canonicalPath() + QStringLiteral("/root/var/lib/tonvale"));
    }
}

QTEST_GUILESS_MAIN(TestStateFolderRule)
#include "tst_statefolderrule.moc"
