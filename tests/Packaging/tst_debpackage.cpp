#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "packagingsupport.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace Packaging;

namespace {

const QString kDeb = QStringLiteral(TONVALE_DEB_FILE);

} // namespace

class TestDebPackage final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contents();
    void control();
    void lintian();
    void userUnit();
    void updateUnits();
    void maintainerScriptsInThrowawayRoot();
};

void TestDebPackage::initTestCase()
{
    QVERIFY2(QFileInfo::exists(kDeb), qPrintable(kDeb + QStringLiteral(" is missing; build the deb target")));
}

void TestDebPackage::contents()
{
    const Run r = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-c"), kDeb });
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));

    // Every file and its mode: the programs and the update service's script
    // run, nothing else does; all of it is root's.
    const QMap<QString, QString> expected = {
        { QStringLiteral("/usr/lib/tonvale/Tonvale"), QStringLiteral("-rwxr-xr-x") },
        { QStringLiteral("/usr/lib/tonvale/Tonvale_Launcher"), QStringLiteral("-rwxr-xr-x") },
        { QStringLiteral("/usr/lib/tonvale/Update"), QStringLiteral("-rwxr-xr-x") },
        { QStringLiteral("/usr/lib/tonvale/tonvale-update-service"), QStringLiteral("-rwxr-xr-x") },
        { QStringLiteral("/usr/lib/tonvale/update-key.pem"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/lib/systemd/system/tonvale-update.path"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/lib/systemd/system/tonvale-update.service"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/share/icons/hicolor/256x256/apps/tonvale.png"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/share/applications/tonvale.desktop"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/lib/systemd/user/tonvale.service"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/share/doc/tonvale/copyright"), QStringLiteral("-rw-r--r--") },
        { QStringLiteral("/usr/share/doc/tonvale/changelog.gz"), QStringLiteral("-rw-r--r--") },
    };

    QMap<QString, QString> files;
    QSet<QString> dirs;
    for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // drwxr-xr-x root/root 0 2026-12-14 08:00 ./usr/lib/tonvale/
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY2(f.size() == 6, qPrintable(line));
        QCOMPARE(f.at(1), QStringLiteral("root/root"));
        QString path = f.at(5);
        QVERIFY2(path.startsWith(QLatin1String("./")), qPrintable(line));
        path.remove(0, 1);
        if (f.at(0).startsWith(QLatin1Char('d'))) {
            dirs.insert(path);
            continue;
        }
        QVERIFY2(f.at(0).startsWith(QLatin1Char('-')), qPrintable(line));
        files.insert(path, f.at(0));
    }
    QCOMPARE(files, expected);

    // Every directory in the package only leads to one of those files.
    const QStringList paths = expected.keys();
    for (const QString &dir : qAsConst(dirs)) {
        const bool leads
            = std::any_of(paths.cbegin(), paths.cend(), [&dir](const QString &file) { return file.startsWith(dir); });
        QVERIFY2(leads, qPrintable(dir));
    }
}

void TestDebPackage::control()
{
    const Run r = run(QStringLiteral("dpkg-deb"),
        { QStringLiteral("-f"), kDeb, QStringLiteral("Package"), QStringLiteral("Version"),
            QStringLiteral("Depends") });
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QMap<QString, QString> fields;
    for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(QLatin1Char(':'));
        QVERIFY2(colon > 0, qPrintable(line));
        fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    QCOMPARE(fields.value(QStringLiteral("Package")), QStringLiteral("tonvale"));
    QCOMPARE(fields.value(QStringLiteral("Version")), QStringLiteral("4.1.4"));
    const QString depends = fields.value(QStringLiteral("Depends"));
    // The update service downloads with curl and verifies with libcrypto.
    for (const char *dep : { "libqt5core5a", "libsdl2", "fonts-wqy-microhei", "curl", "libssl3" })
        QVERIFY2(depends.contains(QLatin1String(dep)), qPrintable(QStringLiteral("%1 not in: %2").arg(dep, depends)));
}

void TestDebPackage::lintian()
{
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (scripts/install-deps.sh installs it)");
    const Run r = run(lintian, { kDeb });
    QVERIFY2(r.exitCode >= 0, qPrintable(r.err));
    if (!r.out.isEmpty())
        qInfo().noquote() << r.out;
    for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(!line.startsWith(QLatin1String("E:")), qPrintable(line));
}

// The user unit is one systemd accepts without a word, and says what a kiosk
// session needs: start after the graphical session, restart after a crash.
void TestDebPackage::userUnit()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Run x = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-x"), kDeb, tmp.path() });
    QVERIFY2(x.exitCode == 0, qPrintable(x.err));
    QString unit = QString::fromUtf8(readFile(tmp.filePath(QStringLiteral("usr/lib/systemd/user/tonvale.service"))));
    for (const char *line : { "\nExecStart=/usr/lib/tonvale/Tonvale_Launcher\n", "\nRestart=on-failure\n",
             "\nAfter=graphical-session.target\n", "\nWantedBy=graphical-session.target\n" })
        QVERIFY2(unit.contains(QLatin1String(line)), line);
    // The program it starts, as unpacked here.
    unit.replace(
        QStringLiteral("ExecStart=/usr/lib/tonvale/"), QStringLiteral("ExecStart=") + tmp.path() + "/usr/lib/tonvale/");
    const QString checked = tmp.filePath(QStringLiteral("tonvale.service"));
    QVERIFY(writeFile(checked, unit.toUtf8()));
    const Run r = run(analyze, { QStringLiteral("verify"), checked });
    QVERIFY2(r.exitCode == 0 && r.err.trimmed().isEmpty(), qPrintable(r.err));
}

// The root update service: a path unit that starts it when a request file
// appears in the state folder, and a oneshot service running the package's
// script; both accepted by systemd without a word.
void TestDebPackage::updateUnits()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Run x = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-x"), kDeb, tmp.path() });
    QVERIFY2(x.exitCode == 0, qPrintable(x.err));
    const QString units = tmp.filePath(QStringLiteral("usr/lib/systemd/system/"));
    const QString path = QString::fromUtf8(readFile(units + QStringLiteral("tonvale-update.path")));
    for (const char *line : { "\nPathChanged=/var/lib/tonvale/updates/request.json\n",
             "\nPathChanged=/var/lib/tonvale/updates/rollback.json\n", "\nUnit=tonvale-update.service\n",
             "\nWantedBy=paths.target\n" })
        QVERIFY2(path.contains(QLatin1String(line)), line);
    QString service = QString::fromUtf8(readFile(units + QStringLiteral("tonvale-update.service")));
    for (const char *line : { "\nType=oneshot\n", "\nExecStart=/usr/lib/tonvale/tonvale-update-service\n" })
        QVERIFY2(service.contains(QLatin1String(line)), line);
    // The service runs as root: no User= line.
    QVERIFY(!service.contains(QLatin1String("\nUser=")));
    // A compiled program (no shell between a request and root), which
    // refuses what it does not know.
    const QString program = tmp.filePath(QStringLiteral("usr/lib/tonvale/tonvale-update-service"));
    QVERIFY(readFile(program).startsWith("\x7f"
                                         "ELF"));
    const Run usage = run(program, { QStringLiteral("--rooot=/") });
    QCOMPARE(usage.exitCode, 2);
    QVERIFY2(usage.err.contains(QLatin1String("usage:")), qPrintable(usage.err));

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");
    // The script it starts, as unpacked here.
    service.replace(
        QStringLiteral("ExecStart=/usr/lib/tonvale/"), QStringLiteral("ExecStart=") + tmp.path() + "/usr/lib/tonvale/");
    QVERIFY(writeFile(units + QStringLiteral("tonvale-update.service"), service.toUtf8()));
    const Run r = run(analyze,
        { QStringLiteral("verify"), units + QStringLiteral("tonvale-update.path"),
            units + QStringLiteral("tonvale-update.service") });
    QVERIFY2(r.exitCode == 0 && r.err.trimmed().isEmpty(), qPrintable(r.out + r.err));
}

void TestDebPackage::maintainerScriptsInThrowawayRoot()
{
    if (geteuid() != 0)
        QSKIP("dpkg installs files owned by root and the scripts change ownership: needs root (CI runs as root)");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    // The target root's own group database names the group of the program
    // folder (a gid the host need not have).
    QVERIFY(makeRoot(root, 4321));

    const QString lib = root + QStringLiteral("/usr/lib/tonvale/");
    const QString var = root + QStringLiteral("/var/lib/tonvale/");
    // The programs are root's and nobody else can write them or their
    // folder; the state folder is the group's, and holds no program.
    const auto checkPrograms = [&] {
        struct stat st = {};
        for (const QString &p : programs()) {
            QVERIFY2(QFileInfo(lib + p).isExecutable(), qPrintable(lib + p));
            QCOMPARE(::stat(QFile::encodeName(lib + p).constData(), &st), 0);
            QCOMPARE(int(st.st_uid), 0);
            QCOMPARE(int(st.st_mode & 022), 0);
            QVERIFY2(!QFileInfo::exists(var + p), qPrintable(var + p));
            QVERIFY2(!QFileInfo::exists(var + p + QStringLiteral(".new")), qPrintable(p));
        }
        QCOMPARE(::stat(QFile::encodeName(lib).constData(), &st), 0);
        QCOMPARE(int(st.st_uid), 0);
        QCOMPARE(int(st.st_mode & 022), 0);
        QCOMPARE(::stat(QFile::encodeName(var).constData(), &st), 0);
        QCOMPARE(int(st.st_uid), 0);
        QCOMPARE(int(st.st_mode & 07777), 02775);
        QCOMPARE(int(st.st_gid), 4321);
    };

    // What enabling the update service would leave in this system, which an
    // install into another root must not touch.
    const QStringList hostUnitState = { QStringLiteral("/etc/systemd/system/paths.target.wants/tonvale-update.path"),
        QStringLiteral("/var/lib/systemd/deb-systemd-helper-enabled/tonvale-update.path.dsh-also"),
        QStringLiteral("/var/lib/systemd/deb-systemd-helper-masked/tonvale-update.path") };
    QMap<QString, bool> hostBefore;
    for (const QString &path : hostUnitState)
        hostBefore.insert(path, QFileInfo::exists(path));

    // First install: root makes the state folder and nothing in it (the
    // players make their requests folder themselves).
    Run r = dpkg(root, { QStringLiteral("-i"), kDeb });
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    checkPrograms();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QDir(var).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // The store's state, written by the programs at run time.
    const QMap<QString, QByteArray> state = {
        { QStringLiteral("system.ini"), QByteArrayLiteral("[General]\nDeviceName=Store 12\n") },
        { QStringLiteral("music/1"), QByteArrayLiteral("not really music") },
        { QStringLiteral("logs/log.txt"), QByteArrayLiteral("a log line\n") },
    };
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        QVERIFY(writeFile(var + it.key(), it.value()));
        // As one account's private umask made it.
        QVERIFY(QFile::setPermissions(var + it.key(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    }
    const auto checkState = [&] {
        for (auto it = state.cbegin(); it != state.cend(); ++it)
            QCOMPARE(readFile(var + it.key()), it.value());
    };
    // What an earlier version ran from the state folder, and what any store
    // account could have put there under those names.
    const QStringList planted = { QStringLiteral("Tonvale"), QStringLiteral("Tonvale_Launcher"),
        QStringLiteral("Update"), QStringLiteral("cpuid.sh"), QStringLiteral("diskid.sh"), QStringLiteral("biosid.sh"),
        QStringLiteral("Update.ini") };
    for (const QString &name : planted)
        QVERIFY(writeFile(var + name, "#!/bin/sh\necho planted\n"));
    // What a store account can put under such a name and root cannot
    // remove without walking its folder: it stays, and the install goes on.
    QVERIFY(writeFile(var + QStringLiteral("update-failed.json/inside"), "a store account's"));

    // The same package again: an upgrade keeps the state and the programs
    // and removes every planted program; the state stays as its owner made
    // it (the programs hand it to the group, as the account that owns it).
    r = dpkg(root, { QStringLiteral("-i"), kDeb });
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    checkPrograms();
    if (QTest::currentTestFailed())
        return;
    checkState();
    if (QTest::currentTestFailed())
        return;
    for (const QString &name : planted)
        QVERIFY2(!QFileInfo::exists(var + name), qPrintable(name));
    QCOMPARE(readFile(var + QStringLiteral("update-failed.json/inside")), QByteArray("a store account's"));
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(var + it.key()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0640);
    }

    // Remove: the package's files go, the state stays; the autostart entry is
    // a conffile and waits for the purge.
    r = dpkg(root, { QStringLiteral("-r"), QStringLiteral("tonvale") });
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    for (const QString &p : programs()) {
        QVERIFY2(!QFileInfo::exists(lib + p), qPrintable(lib + p));
        QVERIFY2(!QFileInfo::exists(var + p), qPrintable(var + p));
    }
    for (const char *path : { "/usr/share/applications/tonvale.desktop", "/usr/lib/systemd/user/tonvale.service",
             "/usr/share/icons/hicolor/256x256/apps/tonvale.png", "/usr/lib/tonvale/tonvale-update-service",
             "/usr/lib/tonvale/update-key.pem", "/usr/lib/systemd/system/tonvale-update.path",
             "/usr/lib/systemd/system/tonvale-update.service" })
        QVERIFY2(!QFileInfo::exists(root + QLatin1String(path)), path);
    checkState();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/etc/xdg/autostart/tonvale.desktop")));

    // Purge: the program folder and its state go too.
    r = dpkg(root, { QStringLiteral("-P"), QStringLiteral("tonvale") });
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    QVERIFY(!QFileInfo::exists(var));
    for (const QString &path : hostUnitState)
        QVERIFY2(QFileInfo::exists(path) == hostBefore.value(path), qPrintable(path));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/etc/xdg/autostart/tonvale.desktop")));
    const Run q = run(QStringLiteral("dpkg-query"),
        { QStringLiteral("--admindir=") + root + QStringLiteral("/var/lib/dpkg"), QStringLiteral("-W"),
            QStringLiteral("tonvale") });
    QVERIFY2(q.exitCode != 0, qPrintable(q.out));
}

QTEST_GUILESS_MAIN(TestDebPackage)
#include "tst_debpackage.moc"
