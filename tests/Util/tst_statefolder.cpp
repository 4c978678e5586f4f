// Where an installed program keeps the state of every account, by the player's
// rule and by the launcher's own copy of it. On Windows: %ProgramFiles%\Tonvale
// keeps it in %ProgramData%\Tonvale, anything else beside the programs. Linux's
// rule (<root>/usr/lib/tonvale to <root>/var/lib/tonvale) is checked by
// tst_runtimefiles.
#include "App/application.h"
#include "watchdog.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTest>

class TestStateFolder : public QObject
{
    Q_OBJECT

private slots:
    void windowsInstall_data();
    void windowsInstall();
};

void TestStateFolder::windowsInstall_data()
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

void TestStateFolder::windowsInstall()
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

QTEST_GUILESS_MAIN(TestStateFolder)
#include "tst_statefolder.moc"
