// The updater's window against servers started here: what it shows, what it
// runs and when it asks to exit. The window runs offscreen in this process.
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

const QString DownloadFailed = QString::fromUtf8("安装包下载失败，请尝试手动安装升级");
const QString InstallFailed = QString::fromUtf8("安装失败，请尝试手动安装升级");
const QString Installed = QString::fromUtf8("安装成功");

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
};

} // namespace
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

private:
    std::unique_ptr<UpdateWidget> open(const QString &url);
    QProgressBar *bar() const { return _widget->findChild<QProgressBar *>("progressBar"); }
    QLabel *label() const { return _widget->findChild<QLabel *>("label_2"); }
    void serveSigned(TestServer &server, const std::string &path, const QByteArray &body);

    TestKey _key;
    TestKey _otherKey;
    QTemporaryDir _certDir;
    TestCertificates _certs;
    TestCertificates _otherCerts;
    std::unique_ptr<QTemporaryDir> _programDir;
    std::unique_ptr<QTemporaryDir> _work;
    std::unique_ptr<UpdateWidget> _widget;
    QString _argsFile;
    QString _installPath;
    QList<int> _exits;
};

void UpdateWidgetTest::initTestCase()
{
    QVERIFY(_certDir.isValid());
    QString error;
    QVERIFY(QDir(_certDir.path()).mkpath("a") && QDir(_certDir.path()).mkpath("b"));
    QVERIFY2(TestCertificates::create(_certDir.filePath("a"), &_certs, &error), qPrintable(error));
    QVERIFY2(TestCertificates::create(_certDir.filePath("b"), &_otherCerts, &error), qPrintable(error));
    UpdateWidget::setExitHandler([this](int code) { _exits << code; });
}

void UpdateWidgetTest::init()
{
    _programDir = std::make_unique<QTemporaryDir>();
    _work = std::make_unique<QTemporaryDir>();
    QVERIFY(_programDir->isValid() && _work->isValid());
    QVERIFY(writeUpdateIni(_programDir->path(), _key.publicKey()));
    _argsFile = _work->filePath("args.txt");
    _installPath = _work->filePath("Program Files/Tonvale");
    _exits.clear();
}

void UpdateWidgetTest::cleanup()
{
    _widget.reset();
}

std::unique_ptr<UpdateWidget> UpdateWidgetTest::open(const QString &url)
{
    auto widget = std::make_unique<UpdateWidget>(url, _installPath, _programDir->path());
    widget->show();
    return widget;
}

void UpdateWidgetTest::serveSigned(TestServer &server, const std::string &path, const QByteArray &body)
{
    server.serve(path, body);
    server.serve(path + ".sig", _key.sign(body));
}

void UpdateWidgetTest::installs_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("savedAs");
    QTest::addColumn<QStringList>("requested");
    QTest::newRow("plain") << "/dl/setup.sh"
                           << "/dl/setup.sh"
                           << "setup.sh" << QStringList { "/dl/setup.sh", "/dl/setup.sh.sig" };
    QTest::newRow("query string: only the path is requested")
        << "/dl/setup.sh?token=abc&v=2#part"
        << "/dl/setup.sh"
        << "setup.sh" << QStringList { "/dl/setup.sh", "/dl/setup.sh.sig" };
    QTest::newRow("encoded name saved decoded")
        << "/dl/Tonvale%20Setup.sh"
        << "/dl/Tonvale Setup.sh"
        << "Tonvale Setup.sh" << QStringList { "/dl/Tonvale%20Setup.sh", "/dl/Tonvale%20Setup.sh.sig" };
}

void UpdateWidgetTest::installs()
{
    QFETCH(QString, target);
    QFETCH(QString, route);
    QFETCH(QString, savedAs);
    QFETCH(QStringList, requested);
    TestServer server;
    serveSigned(server, route.toStdString(), scriptInstaller(_argsFile, 0));
    QVERIFY(server.start());

    _widget = open(server.url(target));
    QCOMPARE(label()->text(), QString::fromUtf8("下载升级包..."));
    QCOMPARE(bar()->value(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), Installed, 10000);
    QCOMPARE(bar()->value(), 1000);
    QVERIFY(bar()->isEnabled());
    QVERIFY(_exits.isEmpty()); // the exit comes a second after success
    QTRY_COMPARE_WITH_TIMEOUT(_exits, QList<int> { 0 }, 5000);

    QCOMPARE(server.targets(), requested);
    QVERIFY(QFileInfo::exists(_programDir->filePath(savedAs)));
    QCOMPARE(QString::fromUtf8(readFile(_argsFile)), "/VERYSILENT\n/InstallPath=" + _installPath + "\n");
    _widget.reset(); // closes the kept-alive connection before the server stops
}

void UpdateWidgetTest::installFails_data()
{
    QTest::addColumn<QByteArray>("exitCommand");
    QTest::newRow("exit code 1") << QByteArray("exit 1");
    QTest::newRow("exit code 7") << QByteArray("exit 7");
    QTest::newRow("crash") << QByteArray("kill -SEGV $$");
}

void UpdateWidgetTest::installFails()
{
    QFETCH(QByteArray, exitCommand);
    TestServer server;
    QByteArray installer = scriptInstaller(_argsFile, 0);
    installer.replace("exit 0", exitCommand);
    serveSigned(server, "/dl/setup.sh", installer);
    QVERIFY(server.start());

    _widget = open(server.url("/dl/setup.sh"));
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), InstallFailed, 10000);
    QVERIFY(!bar()->isEnabled());
    QCOMPARE(bar()->value(), 900);
    QVERIFY(QFileInfo::exists(_argsFile));
    QTest::qWait(1500);
    QVERIFY(_exits.isEmpty());
    QVERIFY(_widget->isVisible());
    _widget.reset();
}

void UpdateWidgetTest::downloadFails_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason"); // the warning that names the cause
    const QString signature = "^installer signature check failed: ";
    QTest::newRow("path ends in a slash") << Failure::TrailingSlash << "/dl/"
                                          << "^open file:.*/ failed,err:";
    QTest::newRow("name leaves the folder") << Failure::Traversal << "/dl/..%2F..%2Fescaped.sh"
                                            << "^file name:\\.\\./\\.\\./escaped\\.sh is not allowed$";
    QTest::newRow("unsupported scheme") << Failure::InvalidScheme << ""
                                        << "^url:ftp://.* is invalid$";
    QTest::newRow("nobody listening") << Failure::ConnectionRefused << ""
                                      << "^download failed, 2$";
    QTest::newRow("no Content-Length") << Failure::NoContentLength << "/dl/setup.sh"
                                       << "^download failed, 7$";
    QTest::newRow("body shorter than Content-Length") << Failure::ShortBody << "/dl/setup.sh"
                                                      << "^download failed, 4$";
    QTest::newRow("installer not found") << Failure::NotFound << "/dl/missing.sh"
                                         << "http status 404$";
    QTest::newRow("signature missing") << Failure::MissingSignature << "/dl/setup.sh"
                                       << "http status 404$";
    QTest::newRow("signature of other bytes") << Failure::BadSignature << "/dl/setup.sh" << signature;
    QTest::newRow("signed by an untrusted key") << Failure::UntrustedSigner << "/dl/setup.sh" << signature;
    QTest::newRow("no Update.ini: only the release key is trusted")
        << Failure::ReleaseKeyOnly << "/dl/setup.sh" << signature;
    QTest::newRow("oversized signature") << Failure::OversizedSignature << "/dl/setup.sh"
                                         << "^download failed, 7$";
}

void UpdateWidgetTest::downloadFails()
{
    QFETCH(Failure, failure);
    QFETCH(QString, target);
    QFETCH(QString, reason);
    const QByteArray installer = scriptInstaller(_argsFile, 0);
    TestServer server;
    switch (failure) {
    case Failure::TrailingSlash:
    case Failure::Traversal:
        serveSigned(server, "/dl/setup.sh", installer);
        serveSigned(server, "/escaped.sh", installer);
        break;
    case Failure::InvalidScheme:
    case Failure::ConnectionRefused:
    case Failure::NotFound:
        break;
    case Failure::NoContentLength:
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
        server.serve("/dl/setup.sh.sig", _key.sign(installer));
        break;
    case Failure::ShortBody:
        server.http().Get("/dl/setup.sh", [installer](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(installer.size() * 2, "application/octet-stream",
                [installer](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset > 0)
                        return false; // the connection drops halfway
                    sink.write(installer.constData(), installer.size());
                    return true;
                });
        });
        server.serve("/dl/setup.sh.sig", _key.sign(installer));
        break;
    case Failure::MissingSignature:
        server.serve("/dl/setup.sh", installer);
        break;
    case Failure::BadSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.sig", _key.sign(installer + "\n"));
        break;
    case Failure::UntrustedSigner:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.sig", _otherKey.sign(installer));
        break;
    case Failure::ReleaseKeyOnly:
        QVERIFY(QFile::remove(_programDir->filePath("Update.ini")));
        serveSigned(server, "/dl/setup.sh", installer);
        break;
    case Failure::OversizedSignature:
        server.serve("/dl/setup.sh", installer);
        server.serve("/dl/setup.sh.sig", _key.sign(installer) + QByteArray(8192, '\0'));
        break;
    }
    QVERIFY(server.start());
    QString url = server.url(target);
    if (failure == Failure::InvalidScheme)
        url = "ftp://127.0.0.1/dl/setup.sh";
    if (failure == Failure::ConnectionRefused) {
        TestServer closed;
        QVERIFY(closed.start());
        url = closed.url("/dl/setup.sh");
    }

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(reason));
    QTest::ignoreMessage(QtWarningMsg, "Download failed");
    _widget = open(url);
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), DownloadFailed, 10000);
    QVERIFY(!bar()->isEnabled());
    QVERIFY(_widget->isVisible());
    QTest::qWait(200);
    QVERIFY2(!QFileInfo::exists(_argsFile), "the installer ran");
    QVERIFY(_exits.isEmpty());

    switch (failure) {
    case Failure::TrailingSlash:
    case Failure::Traversal:
        QCOMPARE(server.targets(), QStringList());
        QCOMPARE(QDir(_programDir->path()).entryList(QDir::Files), QStringList { "Update.ini" });
        QVERIFY(!QFileInfo::exists(_programDir->filePath("../../escaped.sh")));
        break;
    case Failure::ShortBody:
        // The partial file stays where it was written.
        QCOMPARE(QFileInfo(_programDir->filePath("setup.sh")).size(), qint64(installer.size()));
        break;
    default:
        break;
    }
}

void UpdateWidgetTest::progressHalfway()
{
    constexpr qint64 MiB = 1024 * 1024;
    const QByteArray installer = scriptInstaller(_argsFile, 0, 20 * MiB - scriptInstaller(_argsFile, 0).size());
    QCOMPARE(installer.size(), 20 * MiB);
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    TestServer server;
    server.http().Get("/dl/setup.sh", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(static_cast<size_t>(installer.size()), "application/octet-stream",
            [&](size_t offset, size_t length, httplib::DataSink &sink) {
                if (offset == static_cast<size_t>(10 * MiB)) {
                    std::unique_lock<std::mutex> lock(mutex);
                    released.wait_for(lock, std::chrono::seconds(4), [&] { return go; });
                }
                const size_t end = offset < size_t(10 * MiB) ? size_t(10 * MiB) : size_t(installer.size());
                const size_t chunk = std::min<size_t>({ length, 65536, end - offset });
                sink.write(installer.constData() + offset, chunk);
                return true;
            });
    });
    server.serve("/dl/setup.sh.sig", _key.sign(installer));
    QVERIFY(server.start());

    _widget = open(server.url("/dl/setup.sh"));
    QTRY_COMPARE_WITH_TIMEOUT(bar()->value(), 450, 3000);
    QCOMPARE(label()->text(), QString::fromUtf8("下载升级包(10.00MB/20.00MB)..."));
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    released.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(label()->text(), Installed, 10000);
    QCOMPARE(bar()->value(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(_exits, QList<int> { 0 }, 5000);
    _widget.reset();
}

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

    const bool hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    const QByteArray oldCertFile = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", (caTrusted ? _certs.caFile : _otherCerts.caFile).toLocal8Bit());
    _widget = open(url);
    QTRY_VERIFY_WITH_TIMEOUT(label()->text() == Installed || label()->text() == DownloadFailed, 10000);
    if (hadCertFile)
        qputenv("SSL_CERT_FILE", oldCertFile);
    else
        qunsetenv("SSL_CERT_FILE");
    QCOMPARE(label()->text(), succeeds ? Installed : DownloadFailed);
    QCOMPARE(QFileInfo::exists(_argsFile), succeeds);
    _widget.reset();
}

QObject *createUpdateWidgetTest()
{
    return new UpdateWidgetTest;
}

#include "tst_updatewidget.moc"
