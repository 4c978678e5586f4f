// Where the player keeps what another store account must not touch (its
// run-time files) and what every account shares (its state).
#include "App/application.h"
#include "Util/runtimedir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUid = 65533;

int modeOf(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets an environment variable for the scope; empty value: unset.
class EnvGuard final
{
public:
    EnvGuard(const char *name, const QString &value)
        : _name(name)
        , _old(qgetenv(name))
        , _had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~EnvGuard()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    QByteArray _old;
    bool _had;
};

} // namespace

class TestRuntimeFiles final : public QObject
{
    Q_OBJECT

private slots:
    void runtimeFolder_data();
    void runtimeFolder();
    void noSafeFolder();
    void stateFolder_data();
    void stateFolder();
    void programsAgreeOnTheFolder_data();
    void programsAgreeOnTheFolder();
};

void TestRuntimeFiles::runtimeFolder_data()
{
    // What is in the way before the first start: the candidates are
    // xdg/tonvale, tmp/tonvale-<uid> and home/.cache/tonvale/run.
    QTest::addColumn<bool>("withXdg");
    QTest::addColumn<QString>("plantXdg"); // "", "open", "link", "other", "loose"
    QTest::addColumn<QString>("plantTmp");
    QTest::addColumn<QString>("expected"); // "xdg", "tmp", "home"

    QTest::newRow("session run-time folder") << true << ""
                                             << ""
                                             << "xdg";
    QTest::newRow("no session folder") << false << ""
                                       << ""
                                       << "tmp";
    QTest::newRow("own folder readable by others is tightened") << true << "loose"
                                                                << ""
                                                                << "xdg";
    QTest::newRow("writable by everyone") << true << "open"
                                          << ""
                                          << "tmp";
    QTest::newRow("a link to another folder") << true << "link"
                                              << ""
                                              << "tmp";
    QTest::newRow("another account's folder") << true << "other"
                                              << ""
                                              << "tmp";
    QTest::newRow("temporary folder taken too") << true << "open"
                                                << "other"
                                                << "home";
    QTest::newRow("no session folder, temporary folder taken") << false << ""
                                                               << "open"
                                                               << "home";
}

void TestRuntimeFiles::runtimeFolder()
{
    QFETCH(bool, withXdg);
    QFETCH(QString, plantXdg);
    QFETCH(QString, plantTmp);
    QFETCH(QString, expected);
    if ((plantXdg == QLatin1String("other") || plantTmp == QLatin1String("other")) && ::geteuid() != 0)
        QSKIP("giving a folder to another account needs root (CI runs as root)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char *sub : { "xdg", "tmp", "home", "elsewhere" })
        QVERIFY(QDir().mkpath(dir.filePath(QLatin1String(sub))));
    QVERIFY(::chmod(QFile::encodeName(dir.filePath("xdg")).constData(), 0700) == 0);
    const QString candidates[] = { dir.filePath("xdg/tonvale"),
        dir.filePath(QStringLiteral("tmp/tonvale-%1").arg(::geteuid())), dir.filePath("home/.cache/tonvale/run") };

    const auto plant = [&](const QString &path, const QString &how) {
        const QByteArray name = QFile::encodeName(path);
        if (how == QLatin1String("link")) {
            QVERIFY(QFile::link(dir.filePath("elsewhere"), path));
            return;
        }
        QVERIFY(QDir().mkpath(path));
        if (how == QLatin1String("open"))
            QCOMPARE(::chmod(name.constData(), 0777), 0);
        else if (how == QLatin1String("loose"))
            QCOMPARE(::chmod(name.constData(), 0755), 0);
        else if (how == QLatin1String("other"))
            QCOMPARE(::chown(name.constData(), kOtherUid, kOtherUid), 0);
    };
    if (!plantXdg.isEmpty())
        plant(candidates[0], plantXdg);
    if (!plantTmp.isEmpty())
        plant(candidates[1], plantTmp);

    EnvGuard xdg("XDG_RUNTIME_DIR", withXdg ? dir.filePath("xdg") : QString());
    EnvGuard tmp("TMPDIR", dir.filePath("tmp"));
    EnvGuard home("HOME", dir.filePath("home"));
    EnvGuard cache("XDG_CACHE_HOME", QString());
    QString error;
    const QString folder = RuntimeDir::path(&error);
    const int index = expected == QLatin1String("xdg") ? 0 : expected == QLatin1String("tmp") ? 1 : 2;
    QCOMPARE(folder, candidates[index]);
    QVERIFY(error.isEmpty());
    // Private: nobody else may even look.
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(int(QFileInfo(folder).ownerId()), int(::geteuid()));
    // A folder planted by someone else is left as it is.
    if (plantXdg == QLatin1String("open"))
        QCOMPARE(modeOf(candidates[0]), 0777);
}

// Without any safe candidate there is no folder, and the reasons say why; a
// caller must then not pretend to hold a lock.
void TestRuntimeFiles::noSafeFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath("tmp")));
    const QString planted = dir.filePath(QStringLiteral("tmp/tonvale-%1").arg(::geteuid()));
    QVERIFY(QDir().mkpath(planted));
    QCOMPARE(::chmod(QFile::encodeName(planted).constData(), 0777), 0);
    EnvGuard xdg("XDG_RUNTIME_DIR", QString());
    EnvGuard tmp("TMPDIR", dir.filePath("tmp"));
    EnvGuard home("HOME", QString());
    EnvGuard cache("XDG_CACHE_HOME", QString());
    QString error;
    QCOMPARE(RuntimeDir::path(&error), QString());
    QVERIFY2(error.contains(planted) && error.contains(QStringLiteral("writable by others")), qPrintable(error));
}

void TestRuntimeFiles::stateFolder_data()
{
    QTest::addColumn<QString>("programs");
    QTest::addColumn<QString>("state");
    // A package install: root's programs, the state every account shares.
    QTest::newRow("package install") << "root/usr/lib/tonvale"
                                     << "root/var/lib/tonvale";
    // A build folder or an install elsewhere keeps the state beside it.
    QTest::newRow("build folder") << "build/bin"
                                  << "build/bin";
    QTest::newRow("look-alike name") << "root/usr/lib/tonvale-old"
                                     << "root/usr/lib/tonvale-old";
}

void TestRuntimeFiles::stateFolder()
{
    QFETCH(QString, programs);
    QFETCH(QString, state);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath(programs)));
    const QString base = QDir(dir.path()).canonicalPath() + QLatin1Char('/');
    QCOMPARE(Application::stateFolderOf(base + programs), base + state);
    // Through a link to the program folder, as a desktop entry may name it.
    QVERIFY(QFile::link(base + programs, base + QStringLiteral("link")));
    QCOMPARE(Application::stateFolderOf(base + QStringLiteral("link")),
        state == programs ? base + QStringLiteral("link") : base + state);
}

void TestRuntimeFiles::programsAgreeOnTheFolder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    for (const char *os : { "linux", "win" }) {
        QTest::newRow(qPrintable(QStringLiteral("launcher, %1").arg(QLatin1String(os))))
            << QStringLiteral("launcher/runtimefolder_%1.cpp").arg(QLatin1String(os)) << "LauncherRuntime";
        QTest::newRow(qPrintable(QStringLiteral("updater, %1").arg(QLatin1String(os))))
            << QStringLiteral("Update/Log/updateruntime_%1.cpp").arg(QLatin1String(os)) << "UpdateRuntime";
    }
}

// The player, the launcher and the updater share no code, so each has its
// own copy of the rule that finds the run-time folder; the player and the
// launcher find each other's locks only while the copies say the same.
void TestRuntimeFiles::programsAgreeOnTheFolder()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    const auto read = [](const QString &path) {
        QFile f(QStringLiteral(TONVALE_SOURCE_DIR "/") + path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const QString os = file.section(QLatin1Char('_'), -1);
    const QString player = read(QStringLiteral("player/Util/runtimedir_") + os);
    QVERIFY(!player.isEmpty());
    QString copy = read(file);
    QVERIFY(!copy.isEmpty());
    copy.replace(name + QStringLiteral("::"), QStringLiteral("RuntimeDir::"));
    copy.replace(
        QRegularExpression(QStringLiteral("#include \"[a-z]+\\.h\"")), QStringLiteral("#include \"runtimedir.h\""));
    // The rule itself is the same word for word; a copy may add helpers of
    // its own after it.
    QVERIFY2(copy.startsWith(player), qPrintable(copy));
}

QTEST_GUILESS_MAIN(TestRuntimeFiles)
#include "tst_runtimefiles.moc"
