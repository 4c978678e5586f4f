#include "Settings/hardwarequery.h"
#include "Settings/queryscript.h"
#include "Settings/settings.h"
#include "Util/util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_logMutex; // visible to ThreadSanitizer, unlike Qt 5's QMutex
// Guarded by g_logMutex, since the threaded tests log from several threads at once.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

// Records the bare message text, then passes the message on so that it still reaches the handler
// installed before. The inner block ends the lock before that call: std::mutex is not recursive,
// so a previous handler that logged again would otherwise block on it.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard<std::mutex> locker(g_logMutex);
        g_log << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Copies and clears under one lock, so a message logged by another thread lands either in this
// result or in the next one, never in both and never lost.
QStringList takeLog()
{
    std::lock_guard<std::mutex> locker(g_logMutex);
    QStringList lines = g_log;
    g_log.clear();
    return lines;
}

// The Windows build of this test runs under Wine (or Windows).
bool onWindows()
{
    return QSysInfo::kernelType() == QLatin1String("winnt");
}

// Upper case matters: the tests compare this text directly with identifiers that match
// kMacPattern, which rejects lower-case digits.
QString md5Hex(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toUpper());
}

// A file that can't be opened gives the same empty result as an empty file, so a check on
// emptiness alone doesn't prove that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY leaves the enclosing function with a plain return, so this helper has to return void. A
// failed open marks the test as failed, but the caller carries on after the call.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

const QRegularExpression kMacPattern(QStringLiteral("^[0-9A-F]{32}$"));

// A program directory with its own system.ini and device store.
struct Fixture
{
    // Declared first so that it is destroyed last: the Settings object and the store are released
    // before the folder holding their files is removed.
    QTemporaryDir dir;
    QSharedPointer<QSettings> store;
    std::unique_ptr<Settings> settings;
    // Atomic because the threaded tests may reach the disk sources from several threads.
    std::atomic<int> diskQueries { 0 };

    Fixture()
    {
        store = QSharedPointer<QSettings>::create(dir.filePath(QStringLiteral("device.ini")), QSettings::IniFormat);
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("system.ini")), store);
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    // The sync puts the value into device.ini at once instead of leaving it to QSettings' delayed
    // write.
    void setDeviceValue(const QString &key, const QString &value)
    {
        store->setValue(key, value);
        store->sync();
    }

    // A missing key reads as "-1", the same text that the data rows of isDiskUnchanged use for "no
    // record". A key that is absent and one that holds "-1" therefore look alike here.
    QString deviceValue(const QString &key) const { return store->value(key, QStringLiteral("-1")).toString(); }

    // Replaces the disk queries with fixed serials, counting the calls.
    void setDisks(const QString &hardDisk, const QString &systemDisk)
    {
        // The drive number is ignored, so each drive reports the same serial. Both functions
        // capture this for the counter, so they must not be called after the Fixture is gone.
        settings->setDiskSerialSource(
            [this, hardDisk](int) {
                ++diskQueries;
                return hardDisk;
            },
            [this, systemDisk]() {
                ++diskQueries;
                return systemDisk;
            });
    }

    // Queries that print fixed bytes, so no real hardware is asked.
    void setQueryOutputs(const QByteArray &cpu, const QByteArray &disk, const QByteArray &bios)
    {
        // Keyed by script file name, which is also what the runner receives. The three names have
        // to differ, or a later insert would replace an earlier output; a name not in the map
        // yields empty output, like a query that printed nothing.
        QMap<QString, QByteArray> outputs;
        outputs.insert(queryScript(QueryKind::Cpu).fileName, cpu);
        outputs.insert(queryScript(QueryKind::Disk).fileName, disk);
        outputs.insert(queryScript(QueryKind::Bios).fileName, bios);
        settings->setQueryRunner([outputs](const QString &name) { return outputs.value(name); });
    }
};

QByteArray utf16WithBom(const QString &text)
{
    // The explicit length 2 states the two bytes of the little-endian byte order mark. Each
    // character then follows low byte first, so "P" (0x0050) becomes 50 00.
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// Builds a zero-filled buffer of exactly size bytes with the serial's offset in bytes 24 to 27 and
// tail placed at that offset. For descriptor(64, 40, ...) bytes 24 to 27 are 28 00 00 00. An
// offset of 0 or one at or past the end is still written to the field, but no tail is placed,
// which gives the rows with bad offsets their input.
QByteArray descriptor(quint32 size, quint32 serialOffset, const QByteArray &tail)
{
    QByteArray bytes(static_cast<int>(size), '\0');
    // The field ends at byte 27, so a buffer shorter than 28 bytes has no room for it and is left
    // as zeros.
    for (int i = 0; i < 4 && size >= 28; ++i)
        bytes[24 + i] = static_cast<char>(serialOffset >> (8 * i)); // little-endian
    if (serialOffset && serialOffset < size)
        bytes.replace(static_cast<int>(serialOffset), tail.size(), tail);
    // A tail that runs past the end makes replace grow the array; this cuts it back. With size 44,
    // offset 40 and "ABCDEFGH" just "ABCD" remains, with no terminating zero inside the buffer.
    return bytes.left(static_cast<int>(size));
}

} // namespace

class TestDeviceId : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests and keeps the handler it replaces, to which captureMessage
    // forwards.
    void initTestCase() { g_previousHandler = qInstallMessageHandler(captureMessage); }
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // messages left by the one before.
    void init() { takeLog(); }

    void cutQueryOutput_data();
    void cutQueryOutput();
    void oldMacFromQueries_data();
    void oldMacFromQueries();
    void checkBatFileWritesOnlyMissingFiles();
    void checkBatFileReportsUncreatableFile();
    void realQueriesOnThisMachine();
    void cpuQueryScript_data();
    void cpuQueryScript();
    void oldMacComputedOnceAcrossThreads();
    void newSchemeCreatesStoresAndKeeps();
    void newSchemeKeepsStoredIdentifier();
    void changedSystemDiskCreatesNewIdentifier();
    void newSchemeComputedOnceAcrossThreads();
    void isDiskUnchanged_data();
    void isDiskUnchanged();
    void nameBasedUuid_data();
    void nameBasedUuid();
    void serialFromDescriptor_data();
    void serialFromDescriptor();
    void linuxDiskQueries();
    void windowsQueryFiles_data();
    void windowsQueryFiles();
    void queryFilesStayInTheProgramFolder();
};

void TestDeviceId::cutQueryOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("expected");

    // Together the rows pin the rule: take what follows the last occurrence of the property name,
    // trim it and reduce inner runs of white space to one blank. WMIC ends lines with two carriage
    // returns and a line feed, which count as white space too, so two disks on separate lines come
    // out as "S1 S2".
    QTest::newRow("wmic line ends") << QStringLiteral("ProcessorId  \r\r\nBFEBFBFF000906A7  \r\r\n\r\r\n")
                                    << QStringLiteral("ProcessorId") << QStringLiteral("BFEBFBFF000906A7");
    QTest::newRow("two disks") << QStringLiteral("SerialNumber  \r\r\nS1  \r\r\n S2 \r\r\n\r\r\n")
                               << QStringLiteral("SerialNumber") << QStringLiteral("S1 S2");
    QTest::newRow("inner blanks kept as one")
        << QStringLiteral("SerialNumber\n  WD   123\t\n") << QStringLiteral("SerialNumber") << QStringLiteral("WD 123");
    // Without the property name in the output the whole text counts as the value, so a query that
    // prints a bare value works as well.
    QTest::newRow("no property name") << QStringLiteral(" value \r\n") << QStringLiteral("SerialNumber")
                                      << QStringLiteral("value");
    QTest::newRow("case-sensitive") << QStringLiteral("serialnumber X") << QStringLiteral("SerialNumber")
                                    << QStringLiteral("serialnumber X");
    QTest::newRow("last occurrence") << QStringLiteral("SerialNumber A SerialNumber B")
                                     << QStringLiteral("SerialNumber") << QStringLiteral("B");
    // A heading with nothing below it gives an empty value, just as empty output does.
    QTest::newRow("name only") << QStringLiteral("SerialNumber\r\n") << QStringLiteral("SerialNumber") << QString();
    QTest::newRow("empty") << QString() << QStringLiteral("ProcessorId") << QString();
}

void TestDeviceId::cutQueryOutput()
{
    QFETCH(QString, output);
    QFETCH(QString, property);
    QFETCH(QString, expected);
    QCOMPARE(Settings::cutQueryOutput(output, property), expected);
}

void TestDeviceId::oldMacFromQueries_data()
{
    QTest::addColumn<QByteArray>("cpu");
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<QByteArray>("bios");
    QTest::addColumn<QString>("mac2");
    QTest::addColumn<QByteArray>("source");

    // The digest source is processor, disk and BIOS value joined without separators and written
    // twice, so A, B and C give "ABCABC". A stored MAC2 is appended once after that, giving
    // "ABCABCM2" in the next row.
    QTest::newRow("A B C") << QByteArray("ProcessorId\nA\n") << QByteArray("SerialNumber\nB\n")
                           << QByteArray("SerialNumber\nC\n") << QString() << QByteArray("ABCABC");
    QTest::newRow("A B C with MAC2") << QByteArray("ProcessorId\nA\n") << QByteArray("SerialNumber\nB\n")
                                     << QByteArray("SerialNumber\nC\n") << QStringLiteral("M2")
                                     << QByteArray("ABCABCM2");
    QTest::newRow("wmic output") << QByteArray("ProcessorId  \r\r\nBFEBFBFF000906A7  \r\r\n\r\r\n")
                                 << QByteArray("SerialNumber  \r\r\nWD-1  \r\r\n\r\r\n")
                                 << QByteArray("SerialNumber  \r\r\n\r\r\n") << QString()
                                 << QByteArray("BFEBFBFF000906A7WD-1BFEBFBFF000906A7WD-1");
    // A byte order mark makes the output count as UTF-16. Each query is decoded by itself: here
    // the disk output is plain bytes and the BIOS output is empty, and P1 with D still gives
    // "P1DP1D".
    QTest::newRow("utf-16 output") << utf16WithBom(QStringLiteral("ProcessorId  \r\r\nP1  \r\r\n"))
                                   << QByteArray("SerialNumber\nD\n") << QByteArray() << QString()
                                   << QByteArray("P1DP1D");
    // What cmd and WMIC print under Wine: the echoed batch lines, then WMIC's
    // UTF-16 table.
    const QByteArray echo("\r\nZ:\\tonvale>set path=C:\\windows\\system32;\r\n\r\nZ:\\tonvale>wmic get x \r\n");
    // The byte order mark stands in the middle of the bytes, after the plain echoed lines, so
    // looking for it just at the start would miss it. The disk table has a heading and no value,
    // so the source is the processor value followed by the BIOS value 0, twice.
    QTest::newRow("cmd echo then utf-16")
        << echo + utf16WithBom(QStringLiteral("ProcessorId       \r\n1F8BFBFF000A0671  \r\n\r\n"))
        << echo + utf16WithBom(QStringLiteral("SerialNumber  \r\n\r\n"))
        << echo + utf16WithBom(QStringLiteral("SerialNumber\r\n0  \r\n")) << QString()
        << QByteArray("1F8BFBFF000A067101F8BFBFF000A06710");
    // An empty query adds nothing and leaves no gap: A and C give "ACAC".
    QTest::newRow("one query empty") << QByteArray("ProcessorId\nA\n") << QByteArray()
                                     << QByteArray("SerialNumber\nC\n") << QString() << QByteArray("ACAC");
}

void TestDeviceId::oldMacFromQueries()
{
    QFETCH(QByteArray, cpu);
    QFETCH(QByteArray, disk);
    QFETCH(QByteArray, bios);
    QFETCH(QString, mac2);
    QFETCH(QByteArray, source);

    Fixture f;
    f.setQueryOutputs(cpu, disk, bios);
    // MAC2 has to be in the store before getMac runs, because the identifier is computed during
    // that call.
    if (!mac2.isEmpty())
        f.setDeviceValue(QStringLiteral("MAC2"), mac2);

    QCOMPARE(f.settings->getMac(), md5Hex(source));
    // The source of the identifier is as secret as the identifier: only its
    // start is logged.
    const QStringList log = takeLog();
    // contains compares whole log lines, while filter(QString) also finds the text inside a line.
    // The first check thus demands the exact masked line, and the two filters below reject the
    // full source and the full digest anywhere in the log.
    QVERIFY(log.contains(QStringLiteral("old_UUID: ") + Util::maskId(QString::fromLatin1(source))));
    QVERIFY(log.filter(QString::fromLatin1(source)).isEmpty());
    QVERIFY(log.filter(md5Hex(source)).isEmpty());
}

void TestDeviceId::checkBatFileWritesOnlyMissingFiles()
{
    Fixture f;
    const QString path = f.path(QStringLiteral("query.sh"));
    f.settings->checkBatFile(path, QStringLiteral("echo one"));
    // A new file holds the header line directly followed by the command, with no line end added
    // after the command.
    QCOMPARE(readAll(path), queryScriptHeaderLine().toLocal8Bit() + "echo one");
    QVERIFY(takeLog().contains(path + QStringLiteral(" does not exist")));

    // The second half covers an existing file with different content: it is neither rewritten nor
    // mentioned in the log. The takeLog above has already removed the first call's messages, so
    // the empty log at the end speaks for the second call alone.
    writeFile(path, "other content");
    f.settings->checkBatFile(path, QStringLiteral("echo two"));
    QCOMPARE(readAll(path), QByteArray("other content"));
    QVERIFY(takeLog().isEmpty());
}

void TestDeviceId::checkBatFileReportsUncreatableFile()
{
    Fixture f;
    // The parent folder is absent and opening a QFile for writing doesn't create folders, so the
    // open fails even when the test runs as root.
    const QString path = f.path(QStringLiteral("missing-folder/cpuid.sh"));
    f.settings->checkBatFile(path, QStringLiteral("echo x"));
    QVERIFY(!QFile::exists(path));
    const QStringList log = takeLog();
    QVERIFY(std::any_of(log.begin(), log.end(),
        [](const QString &line) { return line.startsWith(QStringLiteral("open file failed,err:")); }));
}

void TestDeviceId::realQueriesOnThisMachine()
{
    // No fixtures: the queries run against this machine. Files under the
    // queries' names planted in the folder (which every store account can
    // write on a package install) are never run nor rewritten: the commands
    // are the player's own.
    Fixture f;
    const QString marker = f.path(QStringLiteral("planted-query-ran"));
    const QueryKind kinds[] = { QueryKind::Cpu, QueryKind::Disk, QueryKind::Bios };
    for (QueryKind kind : kinds) {
        const QString name = queryScript(kind).fileName;
        // Each planted script would leave two traces if it ran: the marker file, and PLANTED as
        // the query's value. The marker alone is enough to fail the test, whatever the identifier
        // looks like.
        writeFile(f.path(name), "touch '" + QFile::encodeName(marker) + "'\necho SerialNumber\necho PLANTED\n");
    }
    const QString mac = f.settings->getOldMac();
    QVERIFY2(kMacPattern.match(mac).hasMatch(), qPrintable(mac));
    QVERIFY(!QFileInfo::exists(marker));
    for (QueryKind kind : kinds)
        QVERIFY(readAll(f.path(queryScript(kind).fileName)).contains("PLANTED"));
    // Checks just how the lines begin, because the values after the labels depend on the machine.
    const QStringList log = takeLog();
    for (const char *label : { "cpuID:", "DiskNum:", "BiosNum:", "old_UUID:", "old_UUID_MD5:" }) {
        QVERIFY2(std::any_of(log.begin(), log.end(),
                     [label](const QString &line) { return line.startsWith(QLatin1String(label)); }),
            label);
    }
    // A second computation on the same machine gives the same identifier.
    QCOMPARE(f.settings->getOldMac(), mac);
}

void TestDeviceId::cpuQueryScript_data()
{
    QTest::addColumn<QByteArray>("dmidecode");
    QTest::addColumn<QString>("expected"); // empty: the /proc/cpuinfo text

    // The ID line lists the eight bytes lowest first, while the expected value reads highest
    // first: A7 06 09 00 FF FB EB BF turns into BFEBFBFF000906A7. Two sockets give two values
    // separated by a blank.
    QTest::newRow("one processor") << QByteArray("Processor Information\n\tID: A7 06 09 00 FF FB EB BF\n")
                                   << QStringLiteral("BFEBFBFF000906A7");
    QTest::newRow("two sockets") << QByteArray("\tID: A7 06 09 00 FF FB EB BF\n\tID: 57 06 05 00 FF FB EB BF\n")
                                 << QStringLiteral("BFEBFBFF000906A7 BFEBFBFF00050657");
    QTest::newRow("no permission") << QByteArray() << QString();
}

void TestDeviceId::cpuQueryScript()
{
    QFETCH(QByteArray, dmidecode);
    QFETCH(QString, expected);
    if (onWindows())
        QSKIP("Windows asks WMIC (windowsQueryFiles), not dmidecode");

    // A stand-in dmidecode first on PATH; an empty one fails like a run
    // without root.
    Fixture f;
    QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("bin")));
    const QString fake = f.path(QStringLiteral("bin/dmidecode"));
    writeFile(fake,
        dmidecode.isEmpty() ? QByteArray("#!/bin/sh\necho '/dev/mem: Permission denied' >&2\nexit 1\n")
                            : "#!/bin/sh\ncat <<'EOF'\n" + dmidecode + "EOF\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(f.path(QStringLiteral("bin"))) + ':' + path);

    const QueryScript script = queryScript(QueryKind::Cpu);
    const QString value = f.settings->getWMIC(script.fileName, script.property);
    qputenv("PATH", path);

    if (expected.isEmpty()) {
        QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
        if (!cpuinfo.open(QIODevice::ReadOnly))
            QSKIP("no /proc/cpuinfo here");
        QVERIFY(!value.isEmpty());
        QVERIFY2(!value.contains(QLatin1Char(' ')), qPrintable(value));
        QCOMPARE(f.settings->getWMIC(script.fileName, script.property), value); // stable
    } else {
        QCOMPARE(value, expected);
    }
}

void TestDeviceId::oldMacComputedOnceAcrossThreads()
{
    Fixture f;
    // A slow processor query that counts its runs.
    std::atomic<int> cpuRuns { 0 };
    f.settings->setQueryRunner([&cpuRuns](const QString &name) -> QByteArray {
        if (name == queryScript(QueryKind::Cpu).fileName) {
            // The delay keeps the first computation busy while the other threads arrive. If they
            // did not wait for its result, several would run the query and cpuRuns would exceed 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ++cpuRuns;
            return "ProcessorId\nA\n";
        }
        return name == queryScript(QueryKind::Disk).fileName ? "SerialNumber\nB\n" : "SerialNumber\nC\n";
    });

    const int threadCount = 8;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock. The elements are read after the joins.
    std::vector<QString> results(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&f, &results, i]() { results[i] = f.settings->getMac(); });
    // All threads are joined before any check. A failing QCOMPARE returns from the test, and
    // destroying a std::thread that is still joinable ends the whole program.
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &result : results)
        QCOMPARE(result, md5Hex("ABCABC"));
    QCOMPARE(cpuRuns.load(), 1);
}

void TestDeviceId::newSchemeCreatesStoresAndKeeps()
{
    Fixture f;
    f.setDisks(QString(), QStringLiteral("SYS-1"));
    // The spy has to exist before setUseNewMac, which is the call that emits the signal; the
    // signal's first argument is the new identifier.
    QSignalSpy changed(f.settings.get(), &Settings::macChanged);

    f.settings->setUseNewMac();
    QCOMPARE(changed.count(), 1);
    const QString mac = changed.first().first().toString();
    QVERIFY2(kMacPattern.match(mac).hasMatch(), qPrintable(mac));
    QCOMPARE(f.deviceValue(QStringLiteral("UUID")), mac);
    QCOMPARE(f.deviceValue(QStringLiteral("SysPathDiskSN")), QStringLiteral("SYS-1"));

    const QStringList log = takeLog();
    QVERIFY(log.contains(QStringLiteral("Use New MAC")));
    const QStringList created = log.filter(QRegularExpression(QStringLiteral("^create uuid: ")));
    QCOMPARE(created.size(), 1);
    // The name the identifier is the digest of is logged by its start only,
    // and so is the identifier.
    const QString uuid = created.first().mid(QStringLiteral("create uuid: ").size());
    // The logged name starts with six lower-case hex digits followed by four asterisks, such as
    // 2ed665****, whereas the identifier itself is upper case.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{6}\\*{4}$")).match(uuid).hasMatch(), qPrintable(uuid));
    QVERIFY(log.filter(mac).isEmpty());
    QVERIFY(log.contains(QStringLiteral("getNewMac from Reg: ") + mac.left(6) + QStringLiteral("****")));

    // Later calls answer from memory: no store access, no disk query, no log.
    const QByteArray storeBytes = readAll(f.path(QStringLiteral("device.ini")));
    // Snapshots taken after the switch, so the comparisons below cover just the two getMac calls
    // and not the queries that creating the identifier needed.
    const int diskQueries = f.diskQueries;
    QCOMPARE(f.settings->getMac(), mac);
    QCOMPARE(f.settings->getMac(), mac);
    QCOMPARE(f.diskQueries.load(), diskQueries);
    QCOMPARE(readAll(f.path(QStringLiteral("device.ini"))), storeBytes);
    QVERIFY(takeLog().isEmpty());
}

void TestDeviceId::newSchemeKeepsStoredIdentifier()
{
    Fixture f;
    const QString stored = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    f.setDeviceValue(QStringLiteral("UUID"), stored);
    // The recorded serial equals the one the disk source reports, so the disk counts as unchanged
    // and the stored identifier is returned as it is.
    f.setDeviceValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("SYS-1"));
    f.setDisks(QString(), QStringLiteral("SYS-1"));

    f.settings->setUseNewMac();
    QCOMPARE(f.settings->getMac(), stored);
    QCOMPARE(f.deviceValue(QStringLiteral("UUID")), stored);
    QVERIFY(takeLog().filter(QStringLiteral("create uuid:")).isEmpty());
}

void TestDeviceId::changedSystemDiskCreatesNewIdentifier()
{
    Fixture f;
    const QString stored = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    f.setDeviceValue(QStringLiteral("UUID"), stored);
    // The recorded serial differs from the reported one, the "system disk replaced" case of
    // isDiskUnchanged. The identifier and the recorded serial have to change together, or the next
    // start would see a changed disk again and create yet another identifier.
    f.setDeviceValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("OLD-DISK"));
    f.setDisks(QString(), QStringLiteral("NEW-DISK"));

    f.settings->setUseNewMac();
    const QString mac = f.settings->getMac();
    QVERIFY(kMacPattern.match(mac).hasMatch());
    QVERIFY(mac != stored);
    QCOMPARE(f.deviceValue(QStringLiteral("UUID")), mac);
    QCOMPARE(f.deviceValue(QStringLiteral("SysPathDiskSN")), QStringLiteral("NEW-DISK"));
    const QStringList log = takeLog();
    QVERIFY(log.contains(QStringLiteral("diskSN changed,create newMac")));
    QCOMPARE(log.filter(QStringLiteral("create uuid:")).size(), 1);
}

void TestDeviceId::newSchemeComputedOnceAcrossThreads()
{
    Fixture f;
    f.setDisks(QString(), QStringLiteral("SYS-1"));
    const int threadCount = 8;
    std::vector<QString> results(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&f, &results, i]() {
            // Even threads switch to the new scheme before they read. Odd threads just read, so
            // one that comes before any switch may still get the old identifier, computed from
            // this machine's own queries because no query runner is set.
            if (i % 2 == 0)
                f.settings->setUseNewMac();
            results[i] = f.settings->getMac();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Every caller that ran after a switch sees the one new identifier; none
    // sees a partial text.
    const QString stored = f.deviceValue(QStringLiteral("UUID"));
    QVERIFY(kMacPattern.match(stored).hasMatch());
    // Even threads must all hold the stored identifier. For the odd ones either scheme's
    // identifier is right, so the loop after this one checks them by form alone.
    for (int i = 0; i < threadCount; i += 2)
        QCOMPARE(results[i], stored);
    for (const QString &result : results)
        QVERIFY(kMacPattern.match(result).hasMatch());
    QCOMPARE(takeLog().filter(QStringLiteral("create uuid:")).size(), 1);
}

void TestDeviceId::isDiskUnchanged_data()
{
    QTest::addColumn<QString>("regDiskSN");
    QTest::addColumn<QString>("regSysPathDiskSN");
    QTest::addColumn<QString>("hardDiskSN");
    QTest::addColumn<QString>("systemDiskSN");
    QTest::addColumn<bool>("unchanged");
    QTest::addColumn<QString>("diskSNAfter");
    QTest::addColumn<QString>("sysPathDiskSNAfter");
    QTest::addColumn<QString>("logLine");

    // "-1" marks a key that is left unset before the call, and it is also what deviceValue reports
    // afterwards for a missing or reset key. An empty serial stands for a disk that could not be
    // read.
    const QString none = QStringLiteral("-1");
    // With nothing recorded the current system disk is accepted and stored, so a first run doesn't
    // count as a change.
    QTest::newRow("first record") << none << none << QString() << "S" << true << none << "S"
                                  << "set SysPath Disk SN: S";
    QTest::newRow("same system disk") << none << "S" << QString() << "S" << true << none << "S"
                                      << "getSysPathDiskSN from Reg: S";
    QTest::newRow("system disk replaced") << none << "S" << QString() << "T" << false << none << "T"
                                          << "set SysPath Disk SN: T";
    // A failed read counts as changed, yet the record keeps S, so a later successful read can
    // still match it.
    QTest::newRow("system disk unreadable") << none << "S" << QString() << QString() << false << none << "S"
                                            << "getSystemDiskSerialNumber failed";
    // When an older DiskSN record exists, it is compared with drive 0 first. A match decides the
    // result, and the system disk's serial is then recorded if there was none.
    QTest::newRow("old record matches drive 0, system disk recorded") << "D" << none << "D"
                                                                      << "S" << true << "D"
                                                                      << "S"
                                                                      << "setSysPathDiskSN: S";
    // The match with drive 0 is enough here too: the recorded X stays although the system disk
    // reports S.
    QTest::newRow("old record matches drive 0, system disk known") << "D"
                                                                   << "X"
                                                                   << "D"
                                                                   << "S" << true << "D"
                                                                   << "X"
                                                                   << "regDiskSN: D hardDiskSN: D will use SystemSN";
    // The unreadable system disk doesn't overturn the match with drive 0; there is just no serial
    // to record.
    QTest::newRow("old record matches drive 0, system disk unreadable")
        << "D" << none << "D" << QString() << true << "D" << none << "getSystemDiskSerialNumber failed";
    // D no longer matches drive 0, so the result rests on the system disk, which still equals its
    // record. The DiskSN record is reset to -1, so later calls go by the system disk.
    QTest::newRow("old record gone, system disk same") << "D"
                                                       << "S"
                                                       << "E"
                                                       << "S" << true << none << "S"
                                                       << "systemDiskSN is equality";
    // The old record D turns up as the system disk's serial while drive 0 gives nothing. That
    // counts as unchanged: D replaces S as the system disk record and DiskSN is reset.
    QTest::newRow("old record was the system disk") << "D"
                                                    << "S" << QString() << "D" << true << none << "D"
                                                    << "diskSN changed,diskSN will set -1";
    // Neither drive 0 (E against D) nor the system disk (T against S) matches its record, so the
    // disk counts as changed and both records are brought up to date.
    QTest::newRow("old record gone, system disk replaced") << "D"
                                                           << "S"
                                                           << "E"
                                                           << "T" << false << none << "T"
                                                           << "set Disk SN: -1";
}

void TestDeviceId::isDiskUnchanged()
{
    QFETCH(QString, regDiskSN);
    QFETCH(QString, regSysPathDiskSN);
    QFETCH(QString, hardDiskSN);
    QFETCH(QString, systemDiskSN);
    QFETCH(bool, unchanged);
    QFETCH(QString, diskSNAfter);
    QFETCH(QString, sysPathDiskSNAfter);
    QFETCH(QString, logLine);

    Fixture f;
    if (regDiskSN != QLatin1String("-1"))
        f.setDeviceValue(QStringLiteral("DiskSN"), regDiskSN);
    if (regSysPathDiskSN != QLatin1String("-1"))
        f.setDeviceValue(QStringLiteral("SysPathDiskSN"), regSysPathDiskSN);
    f.setDisks(hardDiskSN, systemDiskSN);

    QCOMPARE(f.settings->isDiskUnchanged(), unchanged);
    QCOMPARE(f.deviceValue(QStringLiteral("DiskSN")), diskSNAfter);
    QCOMPARE(f.deviceValue(QStringLiteral("SysPathDiskSN")), sysPathDiskSNAfter);
    const QStringList log = takeLog();
    // The whole log is joined into the failure message, so a row that took another branch shows
    // which lines it logged instead.
    QVERIFY2(log.contains(logLine), qPrintable(log.join(QLatin1Char('|'))));
}

void TestDeviceId::nameBasedUuid_data()
{
    QTest::addColumn<QString>("ns");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("expected");
    const QString dns = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // The expected values are version 5 UUIDs, a SHA-1 over the namespace bytes followed by the
    // name. In 2ed6657d-e927-568b-95e1-2665a8aea6a2 the 5 that opens the third group is the
    // version, and the 9 that opens the fourth carries the variant bits.
    QTest::newRow("dns www.example.com") << dns << QByteArray("www.example.com")
                                         << QStringLiteral("2ed6657d-e927-568b-95e1-2665a8aea6a2");
    QTest::newRow("dns python.org") << dns << QByteArray("python.org")
                                    << QStringLiteral("886313e1-3b8a-5372-9b90-0c9aee199e5d");
    QTest::newRow("url") << QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8")
                         << QByteArray("http://www.ietf.org/rfc/rfc4122.txt")
                         << QStringLiteral("d0690b3c-b29d-52e7-81b0-d573b503f2d4");
}

void TestDeviceId::nameBasedUuid()
{
    QFETCH(QString, ns);
    QFETCH(QByteArray, name);
    QFETCH(QString, expected);
    // toRfc4122 gives the namespace as 16 bytes in network order, the form in which it has to
    // enter the hash.
    QCOMPARE(Settings::nameBasedUuid(QUuid(ns).toRfc4122(), name), expected);
}

void TestDeviceId::serialFromDescriptor_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("logLine");

    const QString bad = QStringLiteral("serial offset is 0 or greater than buffer size !");
    QTest::newRow("offset 0") << descriptor(64, 0, QByteArray()) << QString() << bad;
    // The offset equals the size, so it points one past the last byte; this is the boundary
    // between a valid and a rejected offset.
    QTest::newRow("offset at end") << descriptor(64, 64, QByteArray()) << QString() << bad;
    QTest::newRow("offset past end") << descriptor(64, 4000, QByteArray()) << QString() << bad;
    // Twenty bytes end before the offset field at byte 24, so the field must not be read at all.
    QTest::newRow("too short") << QByteArray(20, '\0') << QString() << bad;
    // Leading blanks belong to the serial and are kept, while the text ends at the zero byte, so
    // "junk" is dropped. The length 15 is given because the literal contains that zero. The log
    // line shows three blanks, one from the label and two from the serial.
    QTest::newRow("serial with blanks") << descriptor(64, 40, QByteArray("  WD-WX11A\0junk", 15))
                                        << QStringLiteral("  WD-WX11A")
                                        << QStringLiteral("disk SerialNumber:   WD-WX11A");
    // Four bytes lie between offset 40 and the end at 44 and none is zero, so reading has to stop
    // at the buffer's size.
    QTest::newRow("unterminated") << descriptor(44, 40, QByteArray("ABCDEFGH")) << QStringLiteral("ABCD")
                                  << QStringLiteral("disk SerialNumber: ABCD");
}

void TestDeviceId::serialFromDescriptor()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, serial);
    QFETCH(QString, logLine);
    QStringList log;
    const std::string result = HardwareQuery::serialFromDeviceDescriptor(
        reinterpret_cast<const unsigned char *>(bytes.constData()), static_cast<std::size_t>(bytes.size()),
        [&log](HardwareQuery::LogLevel, const std::string &text) { log << QString::fromStdString(text); });
    QCOMPARE(QString::fromStdString(result), serial);
    // Compares the whole list, so exactly one line may be logged per call.
    QCOMPARE(log, QStringList { logLine });
}

void TestDeviceId::linuxDiskQueries()
{
    if (onWindows())
        QSKIP("Windows reads the disks with DeviceIoControl (the windows_seams check)");
    Fixture f;
    QCOMPARE(f.settings->getHardDiskSerialNumber(999), QString());
    QVERIFY(takeLog().contains(QStringLiteral("getHardDiskSerialNumber failed,err: 19")));

    // The real disks of this machine: a serial is logged, a failure warned.
    const QString drive0 = f.settings->getHardDiskSerialNumber(0);
    const QString systemDisk = f.settings->getSystemDiskSerialNumber();
    const QStringList log = takeLog();
    qInfo().noquote() << "drive 0:" << drive0 << "system disk:" << systemDisk;
    QVERIFY(log.size() >= 2);
    for (const QString &serial : { drive0, systemDisk }) {
        if (serial.isEmpty())
            QVERIFY(
                log.filter(QRegularExpression(QStringLiteral("^(getHardDiskSerialNumber failed|serial offset)"))).size()
                > 0);
        else
            QVERIFY(log.contains(QStringLiteral("disk SerialNumber: ") + serial));
    }
}

// A console application object is enough, as nothing here needs a display. The class with Q_OBJECT
// is defined in a source file rather than a header, so its generated moc code has to be included
// after it.
QTEST_GUILESS_MAIN(TestDeviceId)
#include "tst_deviceid.moc"

void TestDeviceId::windowsQueryFiles_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("pattern"); // what the value must look like

    QTest::newRow("processor") << static_cast<int>(QueryKind::Cpu) << QStringLiteral("^[0-9A-F]{16}$");
    // Any text; Wine's BIOS says "0". (Wine's WMIC prints nothing at all for
    // the disk: the value would be the command interpreter's echo.)
    QTest::newRow("bios") << static_cast<int>(QueryKind::Bios) << QStringLiteral("^\\S.*$");
}

// The query files the player writes into its folder, run by the command
// interpreter with the system's own WMIC (which under Wine prints UTF-16 with
// a byte-order mark).
void TestDeviceId::windowsQueryFiles()
{
    QFETCH(int, kind);
    QFETCH(QString, pattern);
    if (!onWindows())
        QSKIP("Linux runs the queries as fixed commands, not files (cpuQueryScript)");
    Fixture f;
    f.settings->setQueryFolder(f.dir.path());
    const QueryScript script = queryScript(static_cast<QueryKind>(kind));
    const QString file = f.path(script.fileName);
    f.settings->checkBatFile(file, script.command);
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLatin1(written.readAll()), queryScriptHeaderLine() + script.command);
    const QString value = f.settings->getWMIC(script.fileName, script.property);
    QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(), qPrintable(value));
    const QString log = takeLog().join(QLatin1Char('\n'));
    QVERIFY2(!log.contains(QStringLiteral("Can't recognize")), qPrintable(log));
    QVERIFY2(log.contains(script.fileName + QStringLiteral(" result:")), qPrintable(log));
}

// The player runs elevated and runs its query files: they are written into the
// program's folder (which only administrators can write), never beside
// system.ini in the state folder, which every account can write.
void TestDeviceId::queryFilesStayInTheProgramFolder()
{
    if (!onWindows())
        QSKIP("Linux runs the queries as fixed commands, not files");
    Fixture f;
    QCOMPARE(f.settings->queryFolder(), QCoreApplication::applicationDirPath());
    QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("programs")));
    f.settings->setQueryFolder(f.path(QStringLiteral("programs")));
    QVERIFY(kMacPattern.match(f.settings->getOldMac()).hasMatch());
    for (QueryKind kind : { QueryKind::Cpu, QueryKind::Disk, QueryKind::Bios }) {
        const QString name = queryScript(kind).fileName;
        QVERIFY2(QFile::exists(f.path(QStringLiteral("programs/") + name)), qPrintable(name));
        QVERIFY2(!QFile::exists(f.path(name)), qPrintable(name));
    }
}
