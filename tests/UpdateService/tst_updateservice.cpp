/*
 * Calls the RootIo file functions and the RootText parsers directly, with no service running. The
 * file tests work in a fresh temporary folder: they open it with RootIo::openFolder, hand the
 * functions that open folder and a bare file name, and then look at the same folder by its path
 * through Qt, so that what a function reports is compared with what is really on the disk. The
 * text tests feed strings to the parsers and compare the answers. No state is shared between the
 * tests.
 */
#include "fdio.h"
#include "updateservice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// False for a failed open as well as for a short write, as && skips the write when the open fails.
// An existing file is emptied first.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Hidden and System are needed: a name that starts with a dot, as a request set aside has, is
// hidden, and FIFOs, sockets and dangling links are listed just with System. Without these flags a
// leftover would go unseen and the checks for an empty folder would pass.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

// Qt Test finds the private slots by name. One that ends in _data is no test: it fills the table
// for its namesake, whose QFETCH must use the same column names and types.
class TestUpdateService final : public QObject
{
    Q_OBJECT

private slots:
    void takesOnlyARegularFileOfItsOwn_data();
    void takesOnlyARegularFileOfItsOwn();
    void recordsAreWrittenWhole();
    void versions_data();
    void versions();
    void urls_data();
    void urls();
    void escapes();
};

void TestUpdateService::takesOnlyARegularFileOfItsOwn_data()
{
    // A shell command run in the requests folder (with the outside folder
    // as $1) plants what is under the name "request.json".
    QTest::addColumn<QString>("plant");
    QTest::addColumn<int>("kind"); // RootIo::Taken::Kind
    // The start of the reason, not all of it. An empty string matches whatever reason is given, so
    // those rows leave it unchecked.
    QTest::addColumn<QString>("why");
    QTest::addColumn<QByteArray>("bytes");
    // What is left in the requests folder afterwards.
    QTest::addColumn<QStringList>("left");

    // The kinds go through the table as int, which QTest can store and print without a registered
    // type.
    const int absent = int(RootIo::Taken::Kind::Absent);
    const int refused = int(RootIo::Taken::Kind::Refused);
    const int ok = int(RootIo::Taken::Kind::Ok);
    QTest::newRow("nothing") << QString() << absent << QString() << QByteArray() << QStringList();
    // printf and not echo, which would add a new line and make the bytes differ.
    QTest::newRow("a request") << QStringLiteral("printf '{\"failed\":\"4.1.5\"}' > request.json") << ok << QString()
                               << QByteArray(R"({"failed":"4.1.5"})") << QStringList();
    // This row and the next stand on both sides of the cap, so they change together with
    // UpdateService::kRequestCap. The zero bytes also show that the contents are carried by length
    // and not cut at the first NUL.
    QTest::newRow("exactly the cap") << QStringLiteral("head -c 4096 /dev/zero > request.json") << ok << QString()
                                     << QByteArray(4096, '\0') << QStringList();
    QTest::newRow("one byte more") << QStringLiteral("head -c 4097 /dev/zero > request.json") << refused
                                   << QStringLiteral("larger than 4096 bytes") << QByteArray() << QStringList();
    // The target exists and can be read, so an open that followed the link would come back as Ok
    // with the bytes "secret".
    QTest::newRow("a link to a file outside")
        << QStringLiteral("ln -s \"$1/secret\" request.json") << refused
        << QStringLiteral("not a regular file (a link)") << QByteArray() << QStringList();
    QTest::newRow("a dangling link") << QStringLiteral("ln -s \"$1/nothing\" request.json") << refused
                                     << QStringLiteral("not a regular file (a link)") << QByteArray() << QStringList();
    // Opening a FIFO to read normally waits for a writer, and none comes here: a plain open would
    // hang the test instead of failing it.
    QTest::newRow("a FIFO") << QStringLiteral("mkfifo request.json") << refused
                            << QStringLiteral("not a regular file (a FIFO)") << QByteArray() << QStringList();
    QTest::newRow("an empty folder") << QStringLiteral("mkdir request.json") << refused
                                     << QStringLiteral("not a regular file (a folder)") << QByteArray()
                                     << QStringList();
    // Never walked: set aside within the folder.
    QTest::newRow("a folder with a file")
        << QStringLiteral("mkdir request.json && echo x > request.json/x") << refused
        << QStringLiteral("not a regular file (a folder)") << QByteArray() << QStringList { "set aside" };
    // A hard link is a regular file, so a check of the file type alone would let it through.
    QTest::newRow("a second name of a file outside")
        << QStringLiteral("ln \"$1/secret\" request.json") << refused
        << QStringLiteral("not a regular file of its own (it has other names)") << QByteArray() << QStringList();
    // The name made by bind() outlives the python process, so it is still there for takeRequest.
    QTest::newRow("a socket") << QStringLiteral("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX)"
                                                ".bind(\"request.json\")'")
                              << refused << QStringLiteral("not a regular file (a socket") << QByteArray()
                              << QStringList();
}

// Whatever is planted under a request's name is taken away (so that each
// request is served once), only a regular file of its own within the cap is
// read, and nothing outside the folder is followed, read or changed.
void TestUpdateService::takesOnlyARegularFileOfItsOwn()
{
    QFETCH(QString, plant);
    QFETCH(int, kind);
    QFETCH(QString, why);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, left);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Both folders lie in one temporary folder and so on one file system, without which the row
    // with the hard link could not be planted.
    const QString requests = dir.filePath(QStringLiteral("updates"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(requests) && QDir().mkpath(outside));
    QVERIFY(writeFile(outside + QStringLiteral("/secret"), "secret"));
    if (!plant.isEmpty()) {
        QProcess sh;
        sh.setWorkingDirectory(requests);
        // After "sh -c command" the next word becomes $0 and the one after it $1. The second "sh"
        // just fills $0; without it the outside folder would land there and $1 would be empty.
        sh.start(QStringLiteral("sh"), { QStringLiteral("-c"), plant, QStringLiteral("sh"), outside });
        QVERIFY(sh.waitForFinished());
        // A command that failed, say for want of python3, stops the row here, before an empty
        // folder is taken for a result.
        QCOMPARE(sh.exitCode(), 0);
    }

    const RootIo::Fd folder = RootIo::openFolder(QFile::encodeName(requests).toStdString());
    QVERIFY(folder.valid());
    const RootIo::Taken taken = RootIo::takeRequest(folder.get(), "request.json", UpdateService::kRequestCap);
    QCOMPARE(int(taken.kind), kind);
    QVERIFY2(QString::fromStdString(taken.why).startsWith(why), taken.why.c_str());
    QCOMPARE(QByteArray::fromStdString(taken.bytes), bytes);
    const QStringList after = entries(requests);
    // Whether left is empty is all that counts; its text "set aside" is a label. The real name has
    // a further part after the prefix, which is not checked.
    if (left.isEmpty()) {
        QCOMPARE(after, QStringList());
    } else {
        QCOMPARE(after.size(), 1);
        QVERIFY2(after.first().startsWith(QLatin1String(".request.json.refused.")), qPrintable(after.first()));
    }
    QCOMPARE(entries(outside), QStringList { "secret" });
    QFile secret(outside + QStringLiteral("/secret"));
    QVERIFY(secret.open(QIODevice::ReadOnly));
    QCOMPARE(secret.readAll(), QByteArray("secret"));
}

void TestUpdateService::recordsAreWrittenWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const RootIo::Fd folder = RootIo::openFolder(QFile::encodeName(dir.path()).toStdString());
    QVERIFY(folder.valid());
    QVERIFY(RootIo::writeRecord(folder.get(), "update-failed.json", "{\"versions\":[\"4.1.5\"]}\n", 0644));
    // The second write finds the first one's file under the name and has to replace it: the bytes
    // read below are those of 4.1.6 alone.
    QVERIFY(RootIo::writeRecord(folder.get(), "update-failed.json", "{\"versions\":[\"4.1.6\"]}\n", 0644));
    // No temporary is left beside it, and it has the mode asked for.
    QCOMPARE(entries(dir.path()), QStringList { "update-failed.json" });
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("update-failed.json")).constData(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
    // permissions, so one of those set by mistake fails too.
    QCOMPARE(int(st.st_mode & 07777), 0644);
    QFile record(dir.filePath("update-failed.json"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray("{\"versions\":[\"4.1.6\"]}\n"));
    // A record is read only when it is root's.
    const std::optional<std::string> read = RootIo::readRecord(folder.get(), "update-failed.json", 4096);
    // The record belongs to the account that runs the test. As root it must be read back; under
    // another account readRecord must give nothing.
    QCOMPARE(read.has_value(), ::geteuid() == 0);
    QVERIFY(RootIo::removeRecord(folder.get(), "update-failed.json"));
    QCOMPARE(entries(dir.path()), QStringList());
}

void TestUpdateService::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("valid"); // a is a dotted version
    // The sign of a compared with b. Rows that are not valid carry 0 as a filler, since versions()
    // does not compare them.
    QTest::addColumn<int>("order");
    QTest::newRow("equal") << "4.1.5"
                           << "4.1.5" << true << 0;
    QTest::newRow("missing part is 0") << "4.1"
                                       << "4.1.0" << true << 0;
    // As text "4.1.10" sorts before "4.1.9", because '1' comes before '9'. As numbers 10 is more
    // than 9, hence 1.
    QTest::newRow("numbers, not text") << "4.1.10"
                                       << "4.1.9" << true << 1;
    // The second part decides, 0 against 1, so the 99 after it must not count.
    QTest::newRow("older") << "4.0.99"
                           << "4.1" << true << -1;
    QTest::newRow("four parts") << "1.2.3.4"
                                << "1.2.3" << true << 1;
    QTest::newRow("five parts") << "1.2.3.4.5"
                                << "1" << false << 0;
    // 1234567890 still fits a signed 32-bit integer, so a check for overflow of that type alone
    // would accept it.
    QTest::newRow("ten digits") << "1234567890"
                                << "1" << false << 0;
    QTest::newRow("a command") << "$(id)"
                               << "1" << false << 0;
    QTest::newRow("empty part") << "4..1"
                                << "4" << false << 0;
    QTest::newRow("trailing dot") << "4.1."
                                  << "4" << false << 0;
    QTest::newRow("empty") << ""
                           << "4" << false << 0;
}

void TestUpdateService::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, valid);
    QFETCH(int, order);
    QCOMPARE(RootText::isVersion(a.toStdString()), valid);
    if (valid) {
        // QCOMPARE wants exactly -1, 0 or 1, not just the right sign. The swapped call below
        // catches an order that depends on which version comes first.
        QCOMPARE(RootText::compareVersions(a.toStdString(), b.toStdString()), order);
        QCOMPARE(RootText::compareVersions(b.toStdString(), a.toStdString()), -order);
    }
}

void TestUpdateService::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::newRow("https") << "https://updates.example/tonvale_4.1.5_amd64.deb" << true;
    QTest::newRow("http with a port and query") << "http://127.0.0.1:8080/u/t.deb?x=1&y=%20" << true;
    QTest::newRow("IPv6 host") << "https://[::1]:8443/t.deb" << true;
    QTest::newRow("file") << "file:///etc/shadow" << false;
    QTest::newRow("ftp") << "ftp://x/t.deb" << false;
    QTest::newRow("a space") << "https://x/t.deb -o /etc/x" << false;
    QTest::newRow("a quote") << "https://x/t'.deb" << false;
    QTest::newRow("braces") << "https://x/{a,b}.deb" << false;
    QTest::newRow("a backslash") << "https://x/t\\.deb" << false;
    // The first line alone would be a valid address, so the check must cover the whole string and
    // not stop at the line's end.
    QTest::newRow("a new line") << "https://x/t.deb\nhttps://y" << false;
    QTest::newRow("no host") << "https://" << false;
    // 10 characters and 2040 more make 2050. None of them is out of place in an address, so the
    // length is what has to fail.
    QTest::newRow("too long") << QStringLiteral("https://x/") + QString(2040, QLatin1Char('a')) << false;
}

void TestUpdateService::urls()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    QCOMPARE(RootText::isUrl(url.toStdString()), valid);
}

void TestUpdateService::escapes()
{
    QCOMPARE(RootText::escaped("4.1.5"), std::string("4.1.5"));
    // The new line becomes \x0a, the escape character \x1b and the backslash itself \x5c, while
    // the printable "[2J" stays. As backslashes are escaped too, text that merely looks like an
    // escape cannot be mistaken for one.
    QCOMPARE(RootText::escaped("a\nb\x1b[2J\\"), std::string("a\\x0ab\\x1b[2J\\x5c"));
    // The limit counts what is kept before the dots: 400 characters with a limit of 10 give 13.
    QCOMPARE(RootText::escaped(std::string(400, 'x'), 10), std::string(10, 'x') + "...");
}

QTEST_GUILESS_MAIN(TestUpdateService)
#include "tst_updateservice.moc"
