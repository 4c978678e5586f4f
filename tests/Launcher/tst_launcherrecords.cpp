// The launcher's records in the shared state folder (update-pending.json,
// update-failed.json, updates/rollback.json): another store account's link,
// folder or FIFO under any of these names changes nothing outside the
// folder, is set aside and logged once, and the launcher still writes its
// records; what the pending record says is logged escaped.
#include "updatewatch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList g_log;
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_log << message;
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

int plantedLines(const QString &name)
{
    int count = 0;
    for (const QString &line : g_log) {
        if (line.startsWith("not ours in the state folder:") && line.contains("/" + name + ":"))
            ++count;
    }
    return count;
}

} // namespace

class TestLauncherRecords : public QObject
{
    Q_OBJECT

private slots:
    // A program-folder install keeps its records in the folder it runs from
    // (update-failed.json); a package install's launcher only asks root's
    // service through updates/rollback.json.
    void plantedRecords_data()
    {
        QTest::addColumn<QString>("plantAt");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("package");
        for (const QString &kind : { "link", "folder", "fifo" }) {
            QTest::addRow("%s at update-failed.json", qPrintable(kind)) << "update-failed.json" << kind << false;
            for (const QString &name : { "updates/rollback.json", "updates" }) {
                if (kind == "folder" && name == "updates")
                    continue; // a folder there is a folder to use
                QTest::addRow("package, %s at %s", qPrintable(kind), qPrintable(name)) << name << kind << true;
            }
        }
    }

    void plantedRecords()
    {
        QFETCH(QString, plantAt);
        QFETCH(QString, kind);
        QFETCH(bool, package);
        // Someone else's file, like ~/.bashrc, and a folder of theirs.
        QTemporaryDir home;
        const QString bashrc = home.filePath("bashrc");
        QVERIFY(make(bashrc, "# shell start\n"));
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(bashrc).constData(), 4242, 4242) == 0);
        QTemporaryDir root;
        // A package runs root's programs from <root>/usr/lib/tonvale, keeps the
        // state in <root>/var/lib/tonvale and the service's records in
        // <root>/var/lib/tonvale-update; a program-folder install keeps its
        // state where it runs.
        const QString programs = package ? root.filePath("usr/lib/tonvale") : root.path();
        const QString stateFolder = package ? root.filePath("var/lib/tonvale") : root.path();
        const QString records = root.filePath("var/lib/tonvale-update");
        QVERIFY(QDir().mkpath(programs) && QDir().mkpath(stateFolder));
        QDir state(stateFolder);
        QVERIFY(::chmod(QFile::encodeName(stateFolder).constData(), 02775) == 0);
        QVERIFY(state.mkdir("updates"));
        QVERIFY(::chmod(QFile::encodeName(state.filePath("updates")).constData(), 02775) == 0);
        const QByteArray pendingRecord = QStringLiteral(R"({"from":"4.1.4","to":"9.9.9","rollbackUntil":%1})")
                                             .arg(QDateTime::currentSecsSinceEpoch() + 600)
                                             .toUtf8();
        if (package) {
            QVERIFY(QDir().mkpath(records));
            QVERIFY(make(records + "/update-pending.json", pendingRecord));
            QVERIFY(::chmod(QFile::encodeName(records).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(records + "/update-pending.json").constData(), 0644) == 0);
        } else {
            QVERIFY(make(state.filePath("update-pending.json"), pendingRecord));
        }
        const QString planted = state.filePath(plantAt);
        if (plantAt == "updates")
            QVERIFY(QDir(planted).removeRecursively());
        if (kind == "link")
            QVERIFY(QFile::link(plantAt == "updates" ? home.path() : bashrc, planted));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(planted));
        else
            QVERIFY(::mkfifo(QFile::encodeName(planted).constData(), 0666) == 0);

        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        UpdateWatch watch(programs, stateFolder, 60000, 3);
        watch.playerStarting();
        QVERIFY(watch.watching());
        watch.rollBack();
        qInstallMessageHandler(previous);

        // Nothing outside the folder changed.
        QCOMPARE(contents(bashrc), QByteArray("# shell start\n"));
        QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            QStringList { "bashrc" });
        // The records written, as files of their own.
        const QString failed = state.filePath("update-failed.json");
        const QString request = state.filePath("updates/rollback.json");
        if (package) {
            QVERIFY(QFileInfo(request).isFile() && !QFileInfo(request).isSymLink());
            QCOMPARE(QJsonDocument::fromJson(contents(request)).object().value("failed").toString(), "9.9.9");
            // Root's record is root's to change.
            QCOMPARE(contents(records + "/update-pending.json"), pendingRecord);
        } else {
            QVERIFY(QFileInfo(failed).isFile() && !QFileInfo(failed).isSymLink());
            QCOMPARE(
                QJsonDocument::fromJson(contents(failed)).object().value("versions").toArray(), QJsonArray { "9.9.9" });
            QVERIFY(!QFileInfo::exists(state.filePath("update-pending.json")));
        }
        // Set aside within its folder, logged once.
        const QString name = QFileInfo(plantAt).fileName();
        QCOMPARE(QDir(QFileInfo(planted).absolutePath())
                     .entryList({ name + ".planted-*" }, QDir::AllEntries | QDir::System | QDir::Hidden)
                     .size(),
            1);
        QCOMPARE(plantedLines(name), 1);
    }

    // What another account wrote into the pending record never starts a log
    // line of its own, and a text that names no version starts no watch.
    void forgedPendingTextIsEscaped()
    {
        QTemporaryDir state;
        QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 02775) == 0);
        const QString to = QStringLiteral("9.9.9\n[2026-01-01 00:00:00] forged line $(id>/tmp/x)");
        QVERIFY(make(state.filePath("update-pending.json"),
            QJsonDocument(QJsonObject { { "from", "4.1.4" }, { "to", to } }).toJson(QJsonDocument::Compact)));
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        UpdateWatch watch(state.path(), state.path(), 60000, 3);
        watch.playerStarting();
        qInstallMessageHandler(previous);
        QVERIFY(!watch.watching());
        for (const QString &line : g_log)
            QVERIFY2(!line.contains('\n'), qPrintable(line));
        QVERIFY2(g_log.join('|').contains("forged line"), qPrintable(g_log.join('|')));
    }

    // The kept copy goes once an update is healthy: a link planted as
    // previous/ (or inside it) is removed itself, never what it names.
    void keptCopyRemovedWithoutFollowingLinks_data()
    {
        QTest::addColumn<bool>("linkInside");
        QTest::newRow("previous is a link") << false;
        QTest::newRow("a link inside previous") << true;
    }

    void keptCopyRemovedWithoutFollowingLinks()
    {
        QFETCH(bool, linkInside);
        QTemporaryDir home;
        QVERIFY(make(home.filePath("bashrc"), "# shell start\n"));
        // A program-folder install: the kept copy is beside the programs.
        QTemporaryDir state;
        const QTemporaryDir &programs = state;
        QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 02775) == 0);
        QVERIFY(make(state.filePath("update-pending.json"), R"({"from":"4.1.4","to":"4.1.5"})"));
        if (linkInside) {
            QVERIFY(QDir().mkpath(state.filePath("previous/sub")));
            QVERIFY(make(state.filePath("previous/Tonvale"), "old player"));
            QVERIFY(QFile::link(home.path(), state.filePath("previous/sub/home")));
        } else {
            QVERIFY(QFile::link(home.path(), state.filePath("previous")));
        }
        UpdateWatch watch(programs.path(), state.path(), 60000, 3);
        watch.playerStarting();
        QVERIFY(watch.healthy("4.1.5"));
        QCOMPARE(contents(home.filePath("bashrc")), QByteArray("# shell start\n"));
        QVERIFY(!QFileInfo::exists(state.filePath("previous")) && !QFileInfo(state.filePath("previous")).isSymLink());
        QVERIFY(!QFileInfo::exists(state.filePath("update-pending.json")));
    }

    // A FIFO or a link as the pending record itself: nothing blocks, nothing
    // is read through it, no watch begins.
    void plantedPendingRecord_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
    }

    void plantedPendingRecord()
    {
        QFETCH(QString, kind);
        QTemporaryDir home;
        const QString elsewhere = home.filePath("pending.json");
        QVERIFY(make(elsewhere, R"({"from":"4.1.4","to":"9.9.9"})"));
        QTemporaryDir state;
        const QTemporaryDir &programs = state;
        QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 02775) == 0);
        const QString pending = state.filePath("update-pending.json");
        if (kind == "link")
            QVERIFY(QFile::link(elsewhere, pending));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(pending));
        else
            QVERIFY(::mkfifo(QFile::encodeName(pending).constData(), 0666) == 0);
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        UpdateWatch watch(programs.path(), state.path(), 60000, 3);
        watch.playerStarting();
        qInstallMessageHandler(previous);
        QVERIFY(!watch.watching());
        QCOMPARE(plantedLines("update-pending.json"), 1);
        QCOMPARE(contents(elsewhere), QByteArray(R"({"from":"4.1.4","to":"9.9.9"})"));
    }
};

QTEST_GUILESS_MAIN(TestLauncherRecords)
#include "tst_launcherrecords.moc"
