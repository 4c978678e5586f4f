// The updater's window against servers started here: what it shows, what it
// runs, what it keeps for a rollback and when it asks to exit. The window runs
// offscreen in this process.
#include "updatetestsupport.h"

#include "UpdateWidget/updatewidget.h"

#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <condition_variable>

namespace {

// The three texts are the end states the tests poll for in label_2. They go through fromUtf8 so
// that the comparison does not depend on the local 8-bit encoding.
const QString DownloadFailed = QString::fromUtf8("安装包下载失败，请尝试手动安装升级");
const QString InstallFailed = QString::fromUtf8("安装失败，请尝试手动安装升级");
const QString Installed = QString::fromUtf8("安装成功");
// 1536 * 1024 * 1024 = 1610612736 bytes, three times the largest limit expected below (536870912
// for an installer). Bodies of this size are produced by serveStream piece by piece and are never
// held in memory.
const qint64 kHuge = 1536LL * 1024 * 1024;

// The order matters: downloadFails compares with >= BadSignature to decide whether the installer
// must have stayed unrequested. A new value placed after BadSignature falls under that check
// unless it is excluded there, and one placed before it does not.
enum class Failure {
    TrailingSlash,
    Traversal,
    InvalidScheme,
    ConnectionRefused,
    NoContentLength,
    ShortBody,
    NotFound,
    MissingSignature,
    BadSignature,
    UntrustedSigner,
    ReleaseKeyOnly,
    OversizedSignature,
    HashMismatch,
    SameVersion,
    OlderVersion,
    RolledBackVersion,
    WrongFileName,
    Polyglot,
    HugeManifest,
    HugeSignature,
    HugeInstaller,
    InstallerLongerThanItsLength,
};

} // namespace
// Lets QTest carry a Failure in a data column and hand it back through QFETCH. It has to stand
// outside the unnamed namespace, because the macro specialises a template of Qt's own.
Q_DECLARE_METATYPE(Failure)

class UpdateWidgetTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void installs_data();
    void installs();
    void installFails_data();
    void installFails();
    void downloadFails_data();
    void downloadFails();
    void progressHalfway();
    void https_data();
    void https();
    void runningInstallerIsNeverEnded_data();
    void runningInstallerIsNeverEnded();

private:
    std::unique_ptr<UpdateWidget> open(const QString &url);
    // The programs of the installed version, "old <name>" each.
    void installOldPrograms();
    // Whether the run-time folder holds a work folder (nothing must be left).
    bool workFolderLeft() const
    {
        return !QDir(_runtime->path()).entryList({ "update-*" }, QDir::AllEntries).isEmpty();
    }
    // Both lookups go by object name in the window held by _widget, so they need _widget to be set
    // and the names in the form to stay as they are. A renamed child gives null, which the tests
    // dereference.
    QProgressBar *bar() const { return _widget->findChild<QProgressBar *>("progressBar"); }
    QLabel *label() const { return _widget->findChild<QLabel *>("label_2"); }
    void serveSigned(TestServer &server, const std::string &path, const QByteArray &body);

    // Fresh key pairs are generated with the test object. init() writes the public half of _key to
    // Update.ini, which makes it the trusted one, while _otherKey signs just as validly but is
    // named by no Update.ini in the install folder.
    TestKey _key;
    TestKey _otherKey;
    QTemporaryDir _certDir;
    TestCertificates _certs;
    TestCertificates _otherCerts;
    // The three folders are replaced before each data row, so no row sees files of the one before.
    // Assigning a new pointer destroys the old QTemporaryDir, which by default removes its folder
    // from disk.
    std::unique_ptr<QTemporaryDir> _programDir;
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<QTemporaryDir> _runtime;
    std::unique_ptr<UpdateWidget> _widget;
    QString _argsFile;
    QString _installPath;
    // Exit codes the updater asked for, in order. The handler set in initTestCase records them
    // here, so the test process goes on and a test can tell "no exit" from "exit 0".
    QList<int> _exits;
};

void UpdateWidgetTest::initTestCase()
{
    QVERIFY(_certDir.isValid());
    QString error;
    // create() uses fixed file names such as ca.pem, so two sets in one folder would overwrite
    // each other.
    QVERIFY(QDir(_certDir.path()).mkpath("a") && QDir(_certDir.path()).mkpath("b"));
    QVERIFY2(TestCertificates::create(_certDir.filePath("a"), &_certs, &error), qPrintable(error));
    QVERIFY2(TestCertificates::create(_certDir.filePath("b"), &_otherCerts, &error), qPrintable(error));
    // The handler is static and set once for all rows. It captures this, and the list it appends
    // to is emptied by init().
    UpdateWidget::setExitHandler([this](int code) { _exits << code; });
}

void UpdateWidgetTest::init()
{
    _programDir = std::make_unique<QTemporaryDir>();
    _work = std::make_unique<QTemporaryDir>();
    _runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(_programDir->isValid() && _work->isValid() && _runtime->isValid());
    _argsFile = _work->filePath("args.txt");
    // The space in the path is deliberate input: installs() checks that the installer receives the
    // path as one argument, not split at the space.
    _installPath = _work->filePath("Program Files/Tonvale");
    QVERIFY(QDir().mkpath(_installPath));
    // The trusted key is read from the program folder the updater was
    // staged from, before the download.
    QVERIFY(writeUpdateIni(_installPath, _key.publicKey()));
    _exits.clear();
}

// Gives each program its own content, for example "old Update", so a restore that mixed up two
// files would show. Update.ini is not written here, since init() has done so already.
void UpdateWidgetTest::installOldPrograms()
{
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update" })
        QVERIFY(writeFile(_installPath + "/" + name, "old " + name.toUtf8()));
}

// Runs after a row even when a QVERIFY has returned early, so a window left in _widget cannot live
// on into the next row, whose init() deletes the folders it works in.
void UpdateWidgetTest::cleanup()
{
    _widget.reset();
}

// The installed version is set to 4.1.4, one step below the 4.1.5 that serveSigned offers, so an
// update is refused as too old only when a test serves another version. The caller owns the window
// and must keep it in _widget, where bar() and label() look.
std::unique_ptr<UpdateWidget> UpdateWidgetTest::open(const QString &url)
{
    UpdateWidget::Options options;
    options.url = url;
    options.installPath = _installPath;
    options.installedVersion = "4.1.4";
    options.runtimeFolder = _runtime->path();
    auto widget = std::make_unique<UpdateWidget>(options);
    widget->show();
    return widget;
}

void UpdateWidgetTest::serveSigned(TestServer &server, const std::string &path, const QByteArray &body)
{
    serveUpdate(server, path, body, "4.1.5", _key);
}

void UpdateWidgetTest::installs_data()
{
    // target goes into the URL, route is the path registered on the server, and requested lists
    // the raw request targets expected in its log. The server matches decoded paths but logs them
    // as sent, so for an encoded name route and requested differ.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QStringList>("requested");
    const auto requests = [](const QString &installer) {
        return QStringList { installer + ".manifest", installer + ".manifest.sig", installer };
    };
    QTest::newRow("plain") << "/dl/setup.sh"
                           << "/dl/setup.sh" << requests("/dl/setup.sh");
    // The token, the v parameter and the fragment must all be gone from the requests: the log
    // holds raw targets, so a query string that was sent along would make the comparison fail.
    QTest::newRow("query string: only the path is requested") << "/dl/setup.sh?token=abc&v=2#part"
                                                              << "/dl/setup.sh" << requests("/dl/setup.sh");
    QTest::newRow("encoded name: the manifest names it decoded")
        << "/dl/Tonvale%20Setup.sh"
        << "/dl/Tonvale Setup.sh" << requests("/dl/Tonvale%20Setup.sh");
}

// The full path of a good update: window text and bar first, then the exit request, the requests
// made, the installer's arguments and the files kept for a rollback.
void UpdateWidgetTest::installs()
{
    QFETCH(QString, target);
    QFETCH(QString, route);
    QFETCH(QStringList, requested);
    installOldPrograms();
    TestServer server;
    serveSigned(server, route.toStdString(), scriptInstaller(_argsFile, 0));
    QVERIFY(server.start());

    _widget = open(server.url(target));
    // Checked straight after open(), before the event loop has run again, so this is the state the
    // window starts in.
    QCOMPARE(label()->text(), QString::fromUtf8("下载升级包..."));
    QCOMPARE(bar()->value(), 0);
    // The QTRY macros run the event loop while they poll; a plain sleep would keep the window from
    // handling its own events.
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), Installed, 10000);
    QCOMPARE(bar()->value(), 1000);
    QVERIFY(bar()->isEnabled());
    QVERIFY(_exits.isEmpty()); // the exit comes a second after success
    QTRY_COMPARE_WITH_TIMEOUT(_exits, QList<int> { 0 }, 5000);

    // Logged as each response ends, by the server's threads: in any order.
    QStringList targets = server.targets();
    // Both lists are sorted, so the check covers which targets were requested and how often, not
    // their order.
    targets.sort();
    requested.sort();
    QCOMPARE(targets, requested);
    // The script writes one argument per line. "Program Files/Tonvale" staying on a single line
    // shows that the path arrived whole.
    QCOMPARE(QString::fromUtf8(readFile(_argsFile)), "/VERYSILENT\n/InstallPath=" + _installPath + "\n");
    // Nothing was saved under the URL's name; the work folder is gone.
    QVERIFY(!workFolderLeft());
    QCOMPARE(QDir(_programDir->path()).entryList(QDir::Files), QStringList());
    // The bookkeeping a rollback needs: the programs as they were, and what
    // is being installed over what.
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update", "Update.ini" })
        QCOMPARE(readFile(_installPath + "/previous/" + name), readFile(_installPath + "/" + name));
    // Compared byte by byte, so key order and the absence of spaces count as part of the expected
    // file.
    QCOMPARE(readFile(_installPath + "/update-pending.json"), QByteArray(R"({"from":"4.1.4","to":"4.1.5"})"));
    _widget.reset(); // closes the kept-alive connection before the server stops
}

// The first two rows end with a nonzero exit code. In the third the shell sends SIGSEGV to itself,
// so the process ends by a signal and not by an exit code of its own.
void UpdateWidgetTest::installFails_data()
{
    QTest::addColumn<QByteArray>("exitCommand");
    QTest::newRow("exit code 1") << QByteArray("exit 1");
    QTest::newRow("exit code 7") << QByteArray("exit 7");
    QTest::newRow("crash") << QByteArray("kill -SEGV $$");
}

// Checks that an installer which damages the programs and then fails leaves them as they were,
// with no exit request and the window still open.
void UpdateWidgetTest::installFails()
{
    QFETCH(QByteArray, exitCommand);
    installOldPrograms();
    TestServer server;
    // Only the final "exit 0" of the script is replaced. The line that records the arguments stays
    // in front of it, which is how _argsFile later proves that the installer ran.
    QByteArray installer = scriptInstaller(_argsFile, 0);
    // It fails halfway: one program replaced, another half written.
    installer.replace("exit 0",
        "for a; do case $a in /InstallPath=*) d=${a#/InstallPath=};; esac; done\n"
        "printf new > \"$d/Tonvale\"; printf ne > \"$d/Update\"; rm -f \"$d/Tonvale_Launcher\"\n"
            + exitCommand);
    serveSigned(server, "/dl/setup.sh", installer);
    QVERIFY(server.start());

    // An expected message is also a check: QTest fails the row if this warning never comes. It
    // must be announced before the window opens.
    QTest::ignoreMessage(QtWarningMsg, "installer failed, the previous programs are restored");
    _widget = open(server.url("/dl/setup.sh"));
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), InstallFailed, 10000);
    QVERIFY(!bar()->isEnabled());
    // The bar stops at 900, the value for a finished download: progressHalfway sees 450 at half of
    // it. The rest up to 1000 is reached only by a successful install.
    QCOMPARE(bar()->value(), 900);
    QVERIFY(QFileInfo::exists(_argsFile));
    // Restored at once, and no first start of the new version is awaited.
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update" })
        QCOMPARE(readFile(_installPath + "/" + name), "old " + name.toUtf8());
    QVERIFY(!QFileInfo::exists(_installPath + "/update-pending.json"));
    QVERIFY(!workFolderLeft());
    // Longer than the one second after which a successful install asks to exit, so a wrongly
    // scheduled exit would have been recorded by now.
    QTest::qWait(1500);
    QVERIFY(_exits.isEmpty());
    QVERIFY(_widget->isVisible());
    _widget.reset();
}

// Each row pairs a failure with the warning that must name its cause. All rows end with the same
// text in the window, so without the pattern a row could pass for the wrong reason. The target is
// empty where downloadFails builds the URL itself.
void UpdateWidgetTest::downloadFails_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason"); // the warning that names the cause
    const QString signature = "^update refused: the manifest is not signed by the trusted key url:";
    // After the last slash nothing is left, so the pattern has an empty name between "file name:"
    // and " is not allowed".
    QTest::newRow("path ends in a slash") << Failure::TrailingSlash << "/dl/"
                                          << "^file name: is not allowed$";
    // The expected warning shows the name decoded: "..%2F..%2Fescaped.sh" holds no slash as sent
    // but becomes "../../escaped.sh", so the name has to be judged after decoding.
    QTest::newRow("name leaves the folder") << Failure::Traversal << "/dl/..%2F..%2Fescaped.sh"
                                            << "^file name:\\.\\./\\.\\./escaped\\.sh is not allowed$";
    QTest::newRow("unsupported scheme") << Failure::InvalidScheme << ""
                                        << "^url:ftp://.* is invalid$";
    QTest::newRow("nobody listening") << Failure::ConnectionRefused << ""
                                      << "^download failed, 2$";
    QTest::newRow("no Content-Length") << Failure::NoContentLength << "/dl/setup.sh"
                                       << "^download failed, 7$";
    QTest::newRow("truncated: body shorter than Content-Length") << Failure::ShortBody << "/dl/setup.sh"
                                                                 << "^download failed, 4$";
    QTest::newRow("installer not found") << Failure::NotFound << "/dl/missing.sh"
                                         << "http status 404$";
    QTest::newRow("manifest signature missing") << Failure::MissingSignature << "/dl/setup.sh"
                                                << "http status 404$";
    QTest::newRow("signature of other bytes") << Failure::BadSignature << "/dl/setup.sh" << signature;
    QTest::newRow("signed by an untrusted key") << Failure::UntrustedSigner << "/dl/setup.sh" << signature;
    QTest::newRow("no Update.ini: only the release key is trusted")
        << Failure::ReleaseKeyOnly << "/dl/setup.sh" << signature;
    QTest::newRow("oversized signature") << Failure::OversizedSignature << "/dl/setup.sh"
                                         << "^download failed, 7$";
    QTest::newRow("installer changed after signing") << Failure::HashMismatch << "/dl/setup.sh"
                                                     << "^update refused: the installer's sha256 does not match";
    // The boundary of the version check: an equal version is refused too, not only a lower one.
    QTest::newRow("same version again") << Failure::SameVersion << "/dl/setup.sh"
                                        << "^update refused: version 4.1.4 is not newer than the installed version "
                                           "4.1.4 url:";
    // 3.9.10 is higher than 4.1.4 in its second and third parts but lower in the first, which
    // decides.
    QTest::newRow("older signed version") << Failure::OlderVersion << "/dl/setup.sh"
                                          << "^update refused: version 3.9.10 is not newer than the installed "
                                             "version 4.1.4 url:";
    // 4.1.5 is newer than 4.1.4 and correctly signed, so its entry in update-failed.json is all
    // that stands against it.
    QTest::newRow("version rolled back before")
        << Failure::RolledBackVersion << "/dl/setup.sh"
        << "^update refused: version 4.1.5 was rolled back before \\(update-failed.json\\) url:";
    QTest::newRow("manifest of another file") << Failure::WrongFileName << "/dl/setup.sh"
                                              << "^update refused: the manifest describes other.sh, not setup.sh";
    QTest::newRow("Update.ini polyglot signed by the key it names")
        << Failure::Polyglot << "/dl/Update.ini" << signature;
    // Answers of 1.5 GiB, refused on their "Content-Length", or cut off by
    // the receiver once past it.
    QTest::newRow("manifest of 1.5 GiB") << Failure::HugeManifest << "/dl/setup.sh"
                                         << "^download refused,more than 65536 bytes: /dl/setup\\.sh\\.manifest$";
    QTest::newRow("signature of 1.5 GiB") << Failure::HugeSignature << "/dl/setup.sh"
                                          << "^download refused,more than 4096 bytes: /dl/setup\\.sh\\.manifest\\.sig$";
    QTest::newRow("installer of 1.5 GiB") << Failure::HugeInstaller << "/dl/setup.sh"
                                          << "^download refused,more than 536870912 bytes: /dl/setup\\.sh$";
    // The pattern leaves the byte count open. The stated length is the installer's size, and that
    // depends on the temporary path written into the script.
    QTest::newRow("installer chunked to 1.5 GiB under a small Content-Length")
        << Failure::InstallerLongerThanItsLength << "/dl/setup.sh"
        << "^download refused,more than \\d+ bytes: /dl/setup\\.sh$";
}

// The switch prepares the server for one failure, and everything after it is shared: open the
// window, wait for the failure text, then check that nothing ran, nothing was left behind and the
// installation is unchanged.
void UpdateWidgetTest::downloadFails()
{
    QFETCH(Failure, failure);
    QFETCH(QString, target);
    QFETCH(QString, reason);
    const QByteArray installer = scriptInstaller(_argsFile, 0);
    // Describes the good installer correctly, so a case can serve this manifest and break one
    // other thing.
    const QByteArray manifest = manifestOf("setup.sh", "4.1.5", installer);
    TestServer server;
    // Registers the manifest with a signature over exactly those bytes, but not the installer,
    // which each case serves in its own way.
    const auto serveManifest = [&](const QByteArray &text, const TestKey &key) {
        server.serve("/dl/setup.sh.manifest", text);
        server.serve("/dl/setup.sh.manifest.sig", key.sign(text));
    };
    // Read before the switch, since ReleaseKeyOnly deletes the file there.
    const QByteArray iniBefore = readFile(_installPath + "/Update.ini");
    installOldPrograms();
    switch (failure) {
    case Failure::TrailingSlash:
    case Failure::Traversal:
        // Valid signed updates wait at both places, so a request that did go out could succeed.
        // Only the check of the name stops these two rows, and the server's log must stay empty.
        serveSigned(server, "/dl/setup.sh", installer);
        serveSigned(server, "/escaped.sh", installer);
        break;
    // No routes at all. For NotFound the running server therefore answers 404; the other two never
    // get a URL that leads to it.
    case Failure::InvalidScheme:
    case Failure::ConnectionRefused:
    case Failure::NotFound:
        break;
    case Failure::NoContentLength:
        // A chunked answer carries no Content-Length. The first call, at offset 0, writes the
        // whole script, and the next one ends the body, so the content is complete and only the
        // length is missing.
        server.http().Get("/dl/setup.sh", [installer](const httplib::Request &, httplib::Response &response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [installer](size_t offset, httplib::DataSink &sink) {
                    if (offset == 0)
                        sink.write(installer.constData(), installer.size());
                    else
                        sink.done();
                    return true;
                });
        });
        serveManifest(manifest, _key);
        break;
    case Failure::ShortBody:
        // States twice the size it sends. For a script of 100 bytes the header says 200; the first
        // call writes 100, and the second comes with offset 100 and gives up, which ends the
        // connection.
        server.http().Get("/dl/setup.sh", [installer](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(installer.size() * 2, "application/octet-stream",
                [installer](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset > 0)
                        return false; // the connection drops halfway
                    sink.write(installer.constData(), installer.size());
                    return true;
                });
        });
        serveManifest(manifest, _key);
        break;
    case Failure::MissingSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.manifest", manifest);
        break;
    case Failure::BadSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.manifest", manifest);
        // Signed with the trusted key, but over the manifest plus a newline: the right signer for
        // the wrong bytes.
        server.serve("/dl/setup.sh.manifest.sig", _key.sign(manifest + "\n"));
        break;
    case Failure::UntrustedSigner:
        server.serve("/dl/setup.sh", installer);
        serveManifest(manifest, _otherKey);
        break;
    case Failure::ReleaseKeyOnly:
        // Without the file init() wrote, _key is no longer named as trusted, so a signature that
        // is accepted in other rows must now be refused.
        QVERIFY(QFile::remove(_installPath + "/Update.ini"));
        serveSigned(server, "/dl/setup.sh", installer);
        break;
    case Failure::OversizedSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.manifest", manifest);
        // The first 64 bytes are a valid signature, so reading only the start of the answer would
        // accept it. With the padding it is 8256 bytes long.
        server.serve("/dl/setup.sh.manifest.sig", _key.sign(manifest) + QByteArray(8192, '\0'));
        break;
    case Failure::HashMismatch:
        // The added shell comment keeps the script runnable, and the manifest is genuine but holds
        // the hash of the unchanged script. Only comparing the hash can stop this installer.
        server.serve("/dl/setup.sh", installer + "# appended after signing\n");
        serveManifest(manifest, _key);
        break;
    case Failure::SameVersion:
        serveUpdate(server, "/dl/setup.sh", installer, "4.1.4", _key);
        break;
    case Failure::OlderVersion:
        serveUpdate(server, "/dl/setup.sh", installer, "3.9.10", _key);
        break;
    case Failure::RolledBackVersion:
        QVERIFY(writeFile(_installPath + "/update-failed.json", R"({"versions":["4.1.5"]})"));
        serveSigned(server, "/dl/setup.sh", installer);
        break;
    case Failure::WrongFileName:
        server.serve("/dl/setup.sh", installer);
        // Signature, version and hash all fit the installer; only the file name in the manifest
        // differs from the one in the URL.
        serveManifest(manifestOf("other.sh", "4.1.5", installer), _key);
        break;
    case Failure::HugeManifest:
        server.serve("/dl/setup.sh", installer);
        server.serveStream("/dl/setup.sh.manifest", kHuge);
        server.serve("/dl/setup.sh.manifest.sig", _key.sign(manifest));
        break;
    case Failure::HugeSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.manifest", manifest);
        server.serveStream("/dl/setup.sh.manifest.sig", kHuge);
        break;
    case Failure::HugeInstaller:
        server.serveStream("/dl/setup.sh", kHuge);
        serveManifest(manifest, _key);
        break;
    case Failure::InstallerLongerThanItsLength:
        // The header states the size of the real script while the chunked body goes on to 1.5 GiB,
        // so the stated length alone does not give the answer away.
        server.serveStream("/dl/setup.sh", kHuge, installer.size());
        serveManifest(manifest, _key);
        break;
    // The braces give the local variable a scope of its own. Without them a case label added
    // further down would jump past its initialisation, which C++ does not allow.
    case Failure::Polyglot: {
        // An INI file naming the attacker's key that is also a shell script,
        // with a manifest the attacker signed.
        const QByteArray polyglot = "[Signature]\nPublicKey=" + _otherKey.publicKey().toBase64() + "\ntouch '"
            + _argsFile.toUtf8() + "'; exit 0\n";
        // Served under the name Update.ini with a manifest that fits it and a valid signature by
        // _otherKey. If the downloaded file were consulted for the trusted key, it would vouch for
        // itself; if it were run, touch would create _argsFile.
        serveUpdate(server, "/dl/Update.ini", polyglot, "4.1.5", _otherKey);
        break;
    }
    }
    QVERIFY(server.start());
    QString url = server.url(target);
    if (failure == Failure::InvalidScheme)
        url = "ftp://127.0.0.1/dl/setup.sh";
    // Starts a second server only to get a port that was free a moment ago. Leaving the block
    // stops it, so the URL points to a port where nobody listens.
    if (failure == Failure::ConnectionRefused) {
        TestServer closed;
        QVERIFY(closed.start());
        url = closed.url("/dl/setup.sh");
    }

    // Both warnings must appear for the row to pass: the specific cause first announced here, and
    // the general one shared by all rows.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(reason));
    QTest::ignoreMessage(QtWarningMsg, "Download failed");
    // Reset as late as possible, so that building the installer and the manifest does not count.
    // The server runs in this same process, so its memory is part of the figure as well.
    QVERIFY(resetPeakMemory());
    _widget = open(url);
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), DownloadFailed, 10000);
    // An answer of any size costs no memory to refuse, and the server
    // noticed the client go: little of it went over the wire.
    QVERIFY2(peakMemoryKb() < kPeakAllowanceKb, qPrintable(QString::number(peakMemoryKb())));
    // Only serveStream adds to this count. 64 MiB leaves room for what socket buffers take in
    // before the server notices, and is still far below the 1536 MiB offered.
    QVERIFY2(server.streamed() < 64 * 1024 * 1024, qPrintable(QString::number(server.streamed())));
    QVERIFY(!bar()->isEnabled());
    QVERIFY(_widget->isVisible());
    // Runs the event loop a little longer, so that an installer or exit started in spite of the
    // failure has time to show in the two checks below.
    QTest::qWait(200);
    QVERIFY2(!QFileInfo::exists(_argsFile), "the installer ran");
    QVERIFY(_exits.isEmpty());
    // Nothing that failed stays on disk, the trusted key setting is as it
    // was, and the installed programs are untouched.
    QVERIFY(!workFolderLeft());
    QCOMPARE(QDir(_programDir->path()).entryList(QDir::Files), QStringList());
    if (failure != Failure::ReleaseKeyOnly)
        QCOMPARE(readFile(_installPath + "/Update.ini"), iniBefore);
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update" })
        QCOMPARE(readFile(_installPath + "/" + name), "old " + name.toUtf8());
    QVERIFY(!QFileInfo::exists(_installPath + "/update-pending.json"));
    QVERIFY(!QFileInfo::exists(_installPath + "/previous"));
    if (failure == Failure::TrailingSlash || failure == Failure::Traversal) {
        // A bad name is refused before any request, even for the manifest.
        QCOMPARE(server.targets(), QStringList());
        QVERIFY(!QFileInfo::exists(_runtime->filePath("../../escaped.sh")));
    }
    // Relies on the order of Failure. HashMismatch and the two oversized installers are left out
    // because their cause shows only once the installer itself is requested.
    if (failure >= Failure::BadSignature && failure != Failure::OversizedSignature && failure != Failure::HashMismatch
        && failure != Failure::HugeInstaller && failure != Failure::InstallerLongerThanItsLength)
        // Refused on the manifest: the installer was never fetched.
        QVERIFY2(!server.targets().contains(target), qPrintable(server.targets().join(' ')));
}

// Holds the download at exactly half to read the bar and the text there, then releases it and lets
// the install finish.
void UpdateWidgetTest::progressHalfway()
{
    constexpr qint64 MiB = 1024 * 1024;
    // The padding is whatever the bare script lacks to 20 MiB, so the file has exactly 20971520
    // bytes and the text in the window can be predicted. The padding follows the script's exit
    // line and is never executed.
    const QByteArray installer = scriptInstaller(_argsFile, 0, 20 * MiB - scriptInstaller(_argsFile, 0).size());
    QCOMPARE(installer.size(), 20 * MiB);
    // These are captured by reference in the server's handlers, so they must be declared before
    // server. It is then destroyed first, and its destructor joins the thread that uses them.
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    TestServer server;
    server.http().Get("/dl/setup.sh", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(static_cast<size_t>(installer.size()), "application/octet-stream",
            [&](size_t offset, size_t length, httplib::DataSink &sink) {
                // Waits at the halfway mark until the test sets go. The limit of 4 s outlasts the
                // 3 s the test polls for 450, yet still lets the server end if the test gives up
                // early.
                if (offset == static_cast<size_t>(10 * MiB)) {
                    std::unique_lock<std::mutex> lock(mutex);
                    released.wait_for(lock, std::chrono::seconds(4), [&] { return go; });
                }
                // No piece may cross the middle, or the offset would skip 10 MiB and the wait
                // above would never happen. Below the middle end is 10485760, after it the full
                // size, and a piece is the smallest of length, 65536 and the distance to end.
                const size_t end = offset < size_t(10 * MiB) ? size_t(10 * MiB) : size_t(installer.size());
                const size_t chunk = std::min<size_t>({ length, 65536, end - offset });
                sink.write(installer.constData() + offset, chunk);
                return true;
            });
    });
    // Registered by hand, because serveUpdate would add a plain route for the installer as well.
    const QByteArray manifest = manifestOf("setup.sh", "4.1.5", installer);
    server.serve("/dl/setup.sh.manifest", manifest);
    server.serve("/dl/setup.sh.manifest.sig", _key.sign(manifest));
    QVERIFY(server.start());

    _widget = open(server.url("/dl/setup.sh"));
    // Half of the download gives 450, as the download fills the bar up to 900.
    QTRY_COMPARE_WITH_TIMEOUT(bar()->value(), 450, 3000);
    QCOMPARE(label()->text(), QString::fromUtf8("下载升级包(10.00MB/20.00MB)..."));
    {
        // go is changed under the mutex so that the waiting thread cannot check it, miss the
        // notification and sleep until its timeout.
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    released.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), Installed, 10000);
    QCOMPARE(bar()->value(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(_exits, QList<int> { 0 }, 5000);
    _widget.reset();
}

// The last row trusts the right CA, so its failure can only come from the server not speaking TLS.
void UpdateWidgetTest::https_data()
{
    QTest::addColumn<bool>("tlsServer");
    QTest::addColumn<bool>("caTrusted");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("certificate from a trusted CA") << true << true << true;
    QTest::newRow("certificate from an unknown CA") << true << false << false;
    QTest::newRow("https URL, plain HTTP server: no fallback") << false << true << false;
}

void UpdateWidgetTest::https()
{
    QFETCH(bool, tlsServer);
    QFETCH(bool, caTrusted);
    QFETCH(bool, succeeds);
    std::unique_ptr<TestServer> server
        = tlsServer ? std::make_unique<TestServer>(_certs.certFile, _certs.keyFile) : std::make_unique<TestServer>();
    serveSigned(*server, "/dl/setup.sh", scriptInstaller(_argsFile, 0));
    QVERIFY(server->start());
    QString url = server->url("/dl/setup.sh");
    url.replace("http://", "https://");

    // Whether the variable was set is kept apart from its value, since qgetenv returns an empty
    // array both for an unset and for an empty variable.
    const bool hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    const QByteArray oldCertFile = qgetenv("SSL_CERT_FILE");
    // OpenSSL takes its default CA file from this variable, so it must be set before the window
    // connects. The untrusted case names a real CA that did not sign this server's certificate, so
    // loading the file succeeds and only the verification fails.
    qputenv("SSL_CERT_FILE", (caTrusted ? _certs.caFile : _otherCerts.caFile).toLocal8Bit());
    _widget = open(url);
    QTRY_VERIFY_WITH_TIMEOUT(label()->text() == Installed || label()->text() == DownloadFailed, 10000);
    // Put back before the comparisons below, which leave the function when they fail; the variable
    // belongs to the whole process.
    if (hadCertFile)
        qputenv("SSL_CERT_FILE", oldCertFile);
    else
        qunsetenv("SSL_CERT_FILE");
    QCOMPARE(label()->text(), succeeds ? Installed : DownloadFailed);
    // The script leaves this file when it runs, so its presence has to match the expected outcome
    // exactly.
    QCOMPARE(QFileInfo::exists(_argsFile), succeeds);
    _widget.reset();
}

void UpdateWidgetTest::runningInstallerIsNeverEnded_data()
{
    QTest::addColumn<bool>("destroy"); // destroy the window instead of closing it
    QTest::newRow("window closed") << false;
    QTest::newRow("window destroyed, as when the program ends") << true;
}

// An installer ended midway could leave half-written programs, so closing the window must be
// refused while it runs, and destroying the window must wait for it to end.
void UpdateWidgetTest::runningInstallerIsNeverEnded()
{
    QFETCH(bool, destroy);
    // A slow stand-in installer: it waits to be released, then takes a
    // moment more to finish its work.
    const QString started = _work->filePath("started");
    const QString release = _work->filePath("release");
    const QString done = _work->filePath("done");
    // The files are signals between script and test: started appears when it runs, it loops until
    // release exists, and done is written a second later. That second makes the difference visible
    // between waiting for the installer and ending it.
    const QByteArray installer = "#!/bin/sh\ntouch '" + started.toUtf8() + "'\nwhile [ ! -e '" + release.toUtf8()
        + "' ]; do sleep 0.05; done\nsleep 1\necho done > '" + done.toUtf8() + "'\nexit 0\n";
    TestServer server;
    serveSigned(server, "/dl/setup.sh", installer);
    QVERIFY(server.start());

    _widget = open(server.url("/dl/setup.sh"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 10000);
    if (destroy) {
        // The release comes before the window is destroyed, since the destructor has to wait for
        // the script. The other way round, reset() would wait for a script that is itself waiting
        // for this file.
        QVERIFY(writeFile(release, "go"));
        _widget.reset();
        QVERIFY2(QFileInfo::exists(done), "the installer was ended midway");
        return;
    }
    QTest::ignoreMessage(QtWarningMsg, "close ignored: the installer is running");
    // close() returns false when the window ignores the close event.
    QVERIFY(!_widget->close());
    QVERIFY(_widget->isVisible());
    QVERIFY(writeFile(release, "go"));
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), Installed, 10000);
    QVERIFY(QFileInfo::exists(done));
    // Once it has ended the window closes as usual.
    QVERIFY(_widget->close());
}

// The test class is defined only in this source file, so this function is how other code gets an
// instance. The caller receives a plain pointer without a parent.
QObject *createUpdateWidgetTest()
{
    return new UpdateWidgetTest;
}

#include "tst_updatewidget.moc"
