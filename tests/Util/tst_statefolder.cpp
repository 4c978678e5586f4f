// What another store account can plant in the shared state folder (a link to
// a file of someone else, a folder, a FIFO) under any name the player uses:
// nothing outside the folder changes, the planted thing is set aside within
// the folder and logged once, and the player goes on with a file of its own.
#include "Settings/inifilecheck.h"
#include "Util/durablefile.h"
#include "Util/safeini.h"
#include "Util/util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex g_mutex;
QStringList g_warnings;
void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtWarningMsg)
        return;
    QMutexLocker locker(&g_mutex);
    g_warnings << message;
}

int plantedWarnings(const QString &name)
{
    QMutexLocker locker(&g_mutex);
    int count = 0;
    for (const QString &line : g_warnings) {
        if (line.startsWith("not ours in the state folder:") && line.contains("/" + name + ":"))
            ++count;
    }
    return count;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

bool make(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The names aside of name in folder ("<name>.planted-<random>").
QStringList asideOf(const QString &folder, const QString &name)
{
    return QDir(folder).entryList({ name + ".planted-*" }, QDir::AllEntries | QDir::System | QDir::Hidden);
}

} // namespace

class TestStateFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir _outside;
    QString _canary;
    QString _canaryFolder;

    // A folder every store account can write, as the package makes it.
    static void share(const QTemporaryDir &dir)
    {
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 02775) == 0);
    }

    // Plants kind at path: "link" to the canary file (or, for a folder name,
    // to the canary's folder), "folder", or "fifo".
    void plant(const QString &kind, const QString &path, bool folderName)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == "link")
            QVERIFY(QFile::link(folderName ? _canaryFolder : _canary, path));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0666) == 0);
    }

    void checkCanary()
    {
        QCOMPARE(contents(_canary), QByteArray("canary"));
        QCOMPARE(QDir(_canaryFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            QStringList { "secret" });
    }

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(collect);
        // Someone else's file outside the state folder, like ~/.bashrc.
        _canaryFolder = _outside.filePath("home");
        QVERIFY(QDir().mkpath(_canaryFolder));
        _canary = _canaryFolder + "/secret";
        QVERIFY(make(_canary, "canary"));
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(_canary).constData(), 4242, 4242) == 0);
    }

    void init()
    {
        QMutexLocker locker(&g_mutex);
        g_warnings.clear();
    }

    // Every state file the player writes, its temporary's old fixed name,
    // and the folders they are in.
    void writes_data()
    {
        QTest::addColumn<QString>("name"); // the state file, below the state folder
        QTest::addColumn<QString>("plantAt"); // where the plant goes
        QTest::addColumn<QString>("kind");
        const QStringList names { "device_copy.json", "task_new.json", "task.json", "task_2025-01-02.json",
            "loudness.json", "updates/request.json", "play_reports/000000000001.json" };
        for (const QString &kind : { "link", "folder", "fifo" }) {
            for (const QString &name : names) {
                QTest::addRow("%s at %s", qPrintable(kind), qPrintable(name)) << name << name << kind;
                QTest::addRow("%s at %s.tmp", qPrintable(kind), qPrintable(name)) << name << name + ".tmp" << kind;
            }
            QTest::addRow("%s as updates/", qPrintable(kind)) << "updates/request.json"
                                                              << "updates" << kind;
            QTest::addRow("%s as play_reports/", qPrintable(kind)) << "play_reports/000000000001.json"
                                                                   << "play_reports" << kind;
        }
    }

    void writes()
    {
        QFETCH(QString, name);
        QFETCH(QString, plantAt);
        QFETCH(QString, kind);
        QTemporaryDir state;
        share(state);
        const bool folderName = !plantAt.contains('.');
        if (!folderName)
            QVERIFY(QDir(state.path()).mkpath(QFileInfo(name).path()));
        plant(kind, state.filePath(plantAt), folderName);

        const QString path = state.filePath(name);
        QString error;
        QVERIFY(DurableFile::makeFolder(QFileInfo(path).absolutePath()));
        QVERIFY2(DurableFile::write(path, "first", &error), qPrintable(error));
        QVERIFY2(DurableFile::write(path, "second", &error), qPrintable(error));

        checkCanary();
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(contents(path), QByteArray("second"));
        const QString plantName = QFileInfo(plantAt).fileName();
        const QString plantFolder = QFileInfo(state.filePath(plantAt)).absolutePath();
        if (folderName && kind == "folder") {
            // Another account's real folder is a folder like ours: used.
            QCOMPARE(asideOf(plantFolder, plantName).size(), 0);
        } else if (plantAt.endsWith(".tmp")) {
            // Never written through: the new temporaries have other names.
            QVERIFY(!QFileInfo(state.filePath(plantAt)).isFile() || QFileInfo(state.filePath(plantAt)).isSymLink()
                || kind != "link");
        } else {
            QCOMPARE(asideOf(plantFolder, plantName).size(), 1);
            QCOMPARE(plantedWarnings(plantName), 1);
        }
        // No temporary left behind.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList({ QFileInfo(path).fileName() + ".tmp.*" }).size(), 0);
    }

    // Reads: through a planted thing nothing is read and nothing blocks; it
    // goes aside, once.
    void reads_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("folder") << "folder";
        QTest::newRow("fifo") << "fifo";
    }

    void reads()
    {
        QFETCH(QString, kind);
        QTemporaryDir state;
        share(state);
        const QString path = state.filePath("device_copy.json");
        plant(kind, path, false);
        bool found = true;
        QCOMPARE(DurableFile::read(path, &found), QByteArray());
        QVERIFY(!found);
        QCOMPARE(DurableFile::read(path, &found), QByteArray());
        checkCanary();
        QCOMPARE(asideOf(state.path(), "device_copy.json").size(), 1);
        QCOMPARE(plantedWarnings("device_copy.json"), 1);
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    }

    // The INI files QSettings opens by name are checked first.
    void iniFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        for (const QString &kind : { "link", "folder", "fifo" }) {
            for (const QString &name : { "system.ini", "device.ini", "music.ini", "system.ini.lock" })
                QTest::addRow("%s at %s", qPrintable(kind), qPrintable(name)) << name << kind;
        }
    }

    void iniFiles()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QTemporaryDir state;
        share(state);
        plant(kind, state.filePath(name), false);
        if (name.endsWith(".lock"))
            Util::removeTornLockFile(state.filePath("system.ini"));
        else
            QCOMPARE(IniFileCheck::inspect(state.filePath(name)), IniFileCheck::Condition::Absent);
        checkCanary();
        QVERIFY(!QFileInfo::exists(state.filePath(name)) && !QFileInfo(state.filePath(name)).isSymLink());
        QCOMPARE(asideOf(state.path(), name).size(), 1);
        QCOMPARE(plantedWarnings(name), 1);
    }

    // A damaged file goes aside under "<name>.corrupt": what another account
    // planted under that name goes aside itself, a folder is never emptied
    // (by name, a link swapped in on the way would be followed).
    void damagedSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a file") << "link";
        QTest::newRow("link to a folder") << "folder link";
        QTest::newRow("folder with a link to a folder in it") << "folder";
    }

    void damagedSetAside()
    {
        QFETCH(QString, kind);
        QTemporaryDir state;
        share(state);
        const QString path = state.filePath("system.ini");
        const QString aside = path + ".corrupt";
        QVERIFY(make(path, "\x01\x02 damaged"));
        if (kind == "folder") {
            QVERIFY(QDir().mkpath(aside + "/inner"));
            QVERIFY(QFile::link(_canaryFolder, aside + "/inner/home"));
        } else {
            plant("link", aside, kind == "folder link");
        }
        QCOMPARE(IniFileCheck::setAside(path), aside);
        checkCanary();
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(QFileInfo(aside).isFile() && !QFileInfo(aside).isSymLink());
        QCOMPARE(contents(aside), QByteArray("\x01\x02 damaged"));
        const QStringList planted = asideOf(state.path(), "system.ini.corrupt");
        QCOMPARE(planted.size(), 1);
        if (kind == "folder")
            QVERIFY(QFileInfo(state.filePath(planted.first() + "/inner/home")).isSymLink());
        QCOMPARE(plantedWarnings("system.ini.corrupt"), 1);
    }

    // The log: a link at logs/log.txt (or logs/ itself, or a rotated log)
    // never takes the player's lines anywhere else.
    void log_data()
    {
        QTest::addColumn<QString>("plantAt");
        QTest::addColumn<QString>("kind");
        for (const QString &kind : { "link", "folder", "fifo" }) {
            QTest::addRow("%s at logs/log.txt", qPrintable(kind)) << "logs/log.txt" << kind;
            QTest::addRow("%s at logs/log.1.txt", qPrintable(kind)) << "logs/log.1.txt" << kind;
            QTest::addRow("%s as logs/", qPrintable(kind)) << "logs" << kind;
        }
    }

    void log()
    {
        QFETCH(QString, plantAt);
        QFETCH(QString, kind);
        QTemporaryDir state;
        share(state);
        const bool folderName = plantAt == "logs";
        if (!folderName) {
            QVERIFY(QDir(state.path()).mkpath("logs"));
            QVERIFY(::chmod(QFile::encodeName(state.filePath("logs")).constData(), 02775) == 0);
            QVERIFY(make(state.filePath("logs/log.txt"), "earlier run\n"));
            if (plantAt == "logs/log.txt")
                QFile::remove(state.filePath("logs/log.txt"));
        }
        plant(kind, state.filePath(plantAt), folderName);
        Util::initSpdlog(state.filePath("logs/log.txt"));
        qInstallMessageHandler(Util::outputMessage);
        qWarning() << "a line of this run";
        spdlog::get("multi_sink")->flush();
        qInstallMessageHandler(collect);
        spdlog::drop("multi_sink");

        checkCanary();
        const QString log = state.filePath("logs/log.txt");
        QVERIFY(QFileInfo(log).isFile() && !QFileInfo(log).isSymLink());
        QVERIFY(contents(log).contains("a line of this run"));
        const QString plantName = QFileInfo(plantAt).fileName();
        if (folderName && kind == "folder") {
            // Another account's real folder is a folder like ours: used.
            QCOMPARE(asideOf(state.path(), plantName).size(), 0);
            return;
        }
        // The warning about the plant went into the new log, once.
        QCOMPARE(contents(log).count("not ours in the state folder:"), 1);
        QVERIFY2(contents(log).contains("/" + plantName.toUtf8() + ":"), contents(log).constData());
        QCOMPARE(asideOf(QFileInfo(state.filePath(plantAt)).absolutePath(), plantName).size(), 1);
    }

    // In a sticky folder for everyone nothing is moved (nobody may move
    // another's entry there): the write is refused, logged once, and
    // nothing is written through the link.
    void stickyFolderRefuses()
    {
        QTemporaryDir state;
        QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 01777) == 0);
        QVERIFY(QFile::link(_canary, state.filePath("device_copy.json")));
        QString error;
        QVERIFY(!DurableFile::write(state.filePath("device_copy.json"), "first", &error));
        QVERIFY(!DurableFile::write(state.filePath("device_copy.json"), "second", &error));
        QVERIFY(!error.isEmpty());
        checkCanary();
        QVERIFY(QFileInfo(state.filePath("device_copy.json")).isSymLink());
        QCOMPARE(plantedWarnings("device_copy.json"), 1);
        QCOMPARE(QDir(state.path()).entryList({ "device_copy.json.tmp.*" }, QDir::AllEntries | QDir::System).size(), 0);
    }

    // The music folder replaced by a link to a folder of someone else's
    // that holds files named like songs: none of them is deleted.
    void musicFolderLink()
    {
        QTemporaryDir theirs;
        QVERIFY(make(theirs.filePath("5001"), "their file"));
        QTemporaryDir state;
        share(state);
        QVERIFY(QFile::link(theirs.path(), state.filePath("music")));
        QVERIFY(!Util::removeResourceFiles(state.filePath("music")) || !QFileInfo(state.filePath("music")).isSymLink());
        QCOMPARE(contents(theirs.filePath("5001")), QByteArray("their file"));
        QCOMPARE(asideOf(state.path(), "music").size(), 1);
        QCOMPARE(plantedWarnings("music"), 1);
    }

    // Left-overs are removed only when they are files or links (never what a
    // link names), and state files of ours get the group's read and write.
    void leftoversAndGroup()
    {
        QTemporaryDir state;
        share(state);
        QVERIFY(QFile::link(_canary, state.filePath("task.json.tmp.abcdefgh")));
        QVERIFY(make(state.filePath("task.json.tmp"), "half"));
        QCOMPARE(DurableFile::removeLeftovers(state.path(), "task*.json"), 2);
        checkCanary();
        QVERIFY(make(state.filePath("old.json"), "made with a private umask"));
        QVERIFY(QFile::setPermissions(state.filePath("old.json"), QFile::ReadOwner | QFile::WriteOwner));
        bool found = false;
        QCOMPARE(DurableFile::read(state.filePath("old.json"), &found), QByteArray("made with a private umask"));
        QVERIFY(found);
        QVERIFY(QFileInfo(state.filePath("old.json")).permissions() & QFile::WriteGroup);
        QVERIFY(QFileInfo(state.filePath("old.json")).permissions() & QFile::ReadGroup);
        QCOMPARE(QFileInfo(state.filePath("old.json")).groupId(), QFileInfo(state.path()).groupId());
        // Another account's file stays as it is (root reads it, but is not
        // its owner).
        if (::geteuid() == 0) {
            QVERIFY(make(state.filePath("theirs.json"), "theirs"));
            QVERIFY(::chown(QFile::encodeName(state.filePath("theirs.json")).constData(), 4242, 4242) == 0);
            QVERIFY(::chmod(QFile::encodeName(state.filePath("theirs.json")).constData(), 0600) == 0);
            QCOMPARE(DurableFile::read(state.filePath("theirs.json"), &found), QByteArray("theirs"));
            struct stat theirs;
            QVERIFY(::stat(QFile::encodeName(state.filePath("theirs.json")).constData(), &theirs) == 0);
            QCOMPARE(int(theirs.st_mode & 07777), 0600);
            QCOMPARE(QFileInfo(state.filePath("theirs.json")).groupId(), 4242u);
        }
        // A folder of ours below the shared one, made with a private umask.
        QVERIFY(QDir(state.path()).mkdir("play_reports"));
        QVERIFY(::chmod(QFile::encodeName(state.filePath("play_reports")).constData(), 0700) == 0);
        QVERIFY(DurableFile::makeFolder(state.filePath("play_reports")));
        QVERIFY(QFileInfo(state.filePath("play_reports")).permissions() & QFile::WriteGroup);
    }
    // QSettings opens the INI files by name itself: a link swapped in after
    // the name was checked (the read is driven here with the device QSettings
    // would have opened), or our file put back under the name while the
    // device is another file. What the other file holds never becomes a
    // value and is never written back; QSettings goes on with our own file.
    void iniSwapped_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("linkAtName"); // else: our file back at the name
        for (const QString &name : { "system.ini", "device.ini", "music.ini" }) {
            QTest::addRow("link at %s", qPrintable(name)) << name << true;
            QTest::addRow("file put back at %s", qPrintable(name)) << name << false;
        }
    }

    void iniSwapped()
    {
        QFETCH(QString, name);
        QFETCH(bool, linkAtName);
        QTemporaryDir state;
        share(state);
        const QString path = state.filePath(name);
        const QByteArray canaryIni = "[General]\nsecret=canary\n\n[g]\nk=canary\n";
        const QString canary = _outside.filePath("canary-" + name);
        QVERIFY(make(canary, canaryIni));
        QVERIFY(DurableFile::checkName(path));
        // The device QSettings opened under the name, through a link
        // swapped in after the check; then, in the other order, a file of
        // ours put back at the name before the read.
        QVERIFY(QFile::link(canary, path));
        QFile opened(path);
        QVERIFY(opened.open(QIODevice::ReadOnly));
        if (!linkAtName) {
            QVERIFY(QFile::remove(path));
            QVERIFY(make(path, "[g]\nk=ours\n"));
        }
        QSettings::SettingsMap map;
        QVERIFY(!SafeIni::read(opened, map));
        QVERIFY(map.isEmpty());
        opened.close();
        QCOMPARE(plantedWarnings(name), 1);
        {
            QSettings settings(path, SafeIni::format());
            QVERIFY(!settings.value("secret").isValid());
            QCOMPARE(settings.value("g/k").toString(), linkAtName ? QString() : QString("ours"));
            settings.setValue("g/written", "yes");
            settings.sync();
            QCOMPARE(settings.status(), QSettings::NoError);
        }
        QCOMPARE(contents(canary), canaryIni);
        QVERIFY(!QFileInfo(path).isSymLink());
        QVERIFY(!contents(path).contains("canary"));
        QVERIFY(contents(path).contains("written=yes"));
        QCOMPARE(asideOf(state.path(), name).size(), linkAtName ? 1 : 0);
        checkCanary();
    }

    // QSaveFile replaces what a link at the name points to: a write while a
    // link is there is refused and the link set aside, and the next write
    // puts our file under the name.
    void iniLinkBeforeWrite_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : { "system.ini", "device.ini", "music.ini" })
            QTest::newRow(qPrintable(name)) << name;
    }

    void iniLinkBeforeWrite()
    {
        QFETCH(QString, name);
        QTemporaryDir state;
        share(state);
        const QString path = state.filePath(name);
        const QByteArray canaryIni = "[g]\nk=canary\n";
        const QString canary = _outside.filePath("write-canary-" + name);
        QVERIFY(make(canary, canaryIni));
        QVERIFY(QFile::link(canary, path));
        QSettings::SettingsMap map;
        map.insert("g/k", "ours");
        {
            QSaveFile save(path);
            QVERIFY(save.open(QIODevice::WriteOnly));
            QVERIFY(!SafeIni::write(save, map));
            save.cancelWriting();
            QVERIFY(!save.commit());
        }
        QCOMPARE(contents(canary), canaryIni);
        QCOMPARE(asideOf(state.path(), name).size(), 1);
        QCOMPARE(plantedWarnings(name), 1);
        {
            QSaveFile save(path);
            QVERIFY(save.open(QIODevice::WriteOnly));
            QVERIFY(SafeIni::write(save, map));
            QVERIFY(save.commit());
        }
        QCOMPARE(contents(path), QByteArray("[g]\nk=ours\n"));
        QCOMPARE(contents(canary), canaryIni);
        checkCanary();
    }

    // The format's files are QSettings::IniFormat's, byte for byte: written
    // afresh, and rewritten from a file whose groups are not in order.
    void iniBytes_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QByteArray>("before"); // what the file held first
        const QVariantMap mixed {
            { "top", "level" },
            { "Shop/name", QString::fromUtf8("Caf\xc3\xa9 M\xc3\xbcller \xe5\xba\x97") },
            { "Shop/volume", 35 },
            { "Shop/days", QStringList { "mon", "tue", "sat, late" } },
            { "Music/size", QVariant(qlonglong(123456789012)) },
            { QString::fromUtf8("Gr\xc3\xbcn/schl\xc3\xbcssel"), "wert=mit;zeichen" },
            { "empty/list", QStringList() },
            { "a/b/c", true },
        };
        QTest::newRow("groups, lists, non-ASCII") << mixed << QByteArray();
        QTest::newRow("nothing") << QVariantMap() << QByteArray();
        QTest::newRow("groups out of order") << QVariantMap { { "zeta/one", "1" }, { "alpha/two", "2" },
            { "mid/three", "3" } } << QByteArray("[zeta]\none=0\n\n[mid]\nthree=0\ngone=x\n\n[alpha]\ntwo=0\n");
    }

    void iniBytes()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QByteArray, before);
        QTemporaryDir state;
        const QString ours = state.filePath("ours.ini");
        const QString qts = state.filePath("qts.ini");
        if (!before.isEmpty()) {
            QVERIFY(make(ours, before));
            QVERIFY(make(qts, before));
        }
        const auto fill = [&](QSettings &settings) {
            for (const QString &key : settings.allKeys()) {
                if (!values.contains(key))
                    settings.remove(key);
            }
            for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                settings.setValue(it.key(), it.value());
            settings.sync();
            QCOMPARE(settings.status(), QSettings::NoError);
        };
        {
            QSettings settings(ours, SafeIni::format());
            fill(settings);
        }
        {
            QSettings settings(qts, QSettings::IniFormat);
            fill(settings);
        }
        QCOMPARE(contents(ours), contents(qts));
        if (!values.isEmpty())
            QVERIFY(contents(ours).size() > 0);
        const QSettings reread(ours, SafeIni::format());
        QCOMPARE(reread.status(), QSettings::NoError);
        const QSettings byQt(qts, QSettings::IniFormat);
        QCOMPARE(reread.allKeys(), byQt.allKeys());
        for (const QString &key : byQt.allKeys())
            QCOMPARE(reread.value(key), byQt.value(key));
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            QCOMPARE(reread.value(it.key()).toString(), it.value().toString());
    }
};

QTEST_GUILESS_MAIN(TestStateFolder)
#include "tst_statefolder.moc"
