/*
 * Gives the updater tests a local HTTP or HTTPS server, throwaway Ed25519 keys and certificates,
 * and small shell scripts that act as installers. serveUpdate ties them together: it hashes the
 * installer into a manifest, signs that manifest and registers all three as routes. Routes are
 * registered first, then start() runs the server on its own thread. That thread logs each request
 * under a mutex which targets() also takes. Peak memory is read from /proc, so those helpers need
 * Linux.
 */
#include "updatetestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

TestServer::TestServer()
    : _server(new httplib::Server)
{
}

// If the certificate or key cannot be loaded, the constructor reports nothing; start() finds out
// through is_valid() and returns false.
TestServer::TestServer(const QString &certFile, const QString &keyFile)
    : _server(new httplib::SSLServer(certFile.toLocal8Bit().constData(), keyFile.toLocal8Bit().constData()))
    , _tls(true)
{
}

// The thread must be joined before it is destroyed, or the program would terminate. It is not
// joinable when start() was never called or failed before creating it.
TestServer::~TestServer()
{
    _server->stop();
    if (_thread.joinable())
        _thread.join();
}

// httplib treats the path as a pattern that has to match the whole request path, so the route
// "/dl/setup.sh" does not answer for "/dl/setup.sh.manifest".
void TestServer::serve(const std::string &path, const QByteArray &body)
{
    // The handler owns this copy, so body may go out of scope before the first request.
    const std::string content = body.toStdString();
    _server->Get(path, [content](const httplib::Request &, httplib::Response &response) {
        response.set_content(content, "application/octet-stream");
    });
}

// Sends bytes of filler without ever holding them. A negative statedLength gives an honest
// Content-Length; any other value is sent as the header while the chunked body still runs to the
// full size.
void TestServer::serveStream(const std::string &path, qint64 bytes, qint64 statedLength)
{
    _server->Get(path, [this, bytes, statedLength](const httplib::Request &, httplib::Response &response) {
        const auto piece = [this, bytes](size_t offset, httplib::DataSink &sink) {
            static const std::string filler(64 * 1024, 'x');
            // The last piece is shortened to what remains: for 100000 bytes the pieces are 65536
            // and 34464.
            const size_t length = static_cast<size_t>(std::min<qint64>(filler.size(), bytes - qint64(offset)));
            if (!sink.write(filler.data(), length))
                return false; // the client has gone
            // Counted only after a successful write, so the total stays near what the client took
            // before it left.
            _streamed += qint64(length);
            return true;
        };
        if (statedLength < 0) {
            response.set_content_provider(static_cast<size_t>(bytes), "application/octet-stream",
                [piece](size_t offset, size_t, httplib::DataSink &sink) { return piece(offset, sink); });
            return;
        }
        response.set_header("Content-Length", std::to_string(statedLength));
        response.set_chunked_content_provider(
            "application/octet-stream", [piece, bytes](size_t offset, httplib::DataSink &sink) {
                // A chunked body has no known end, so it must be closed here. Otherwise piece()
                // would be asked for zero bytes at this offset, again and again.
                if (qint64(offset) >= bytes) {
                    sink.done();
                    return true;
                }
                return piece(offset, sink);
            });
    });
}

bool TestServer::start()
{
    if (!_server->is_valid())
        return false;
    // A connection the client keeps alive would hold stop() for the default 5 s.
    _server->set_keep_alive_timeout(1);
    _server->set_logger([this](const httplib::Request &request, const httplib::Response &) {
        std::lock_guard<std::mutex> lock(_mutex);
        _targets << QString::fromStdString(request.target);
    });
    // The system picks a free port, so servers can run side by side. Binding happens before the
    // thread starts, which is why url() is usable as soon as start() returns.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0)
        return false;
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // stop() does nothing before the loop runs; wait so the destructor can end it.
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

QString TestServer::url(const QString &target) const
{
    // The target must be inserted last. In "/dl/Tonvale%20Setup.sh" the "%20" looks like a
    // placeholder to QString, and a later arg() would replace it.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(_tls ? "https" : "http").arg(_port).arg(target);
}

QStringList TestServer::targets() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _targets;
}

TestKey::TestKey()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &_key);
    EVP_PKEY_CTX_free(ctx);
}

TestKey::~TestKey()
{
    EVP_PKEY_free(_key);
}

// The bare 32 bytes of the Ed25519 key, without any PEM or DER wrapping; writeUpdateIni encodes
// them as Base64.
QByteArray TestKey::publicKey() const
{
    QByteArray raw(32, '\0');
    size_t length = static_cast<size_t>(raw.size());
    EVP_PKEY_get_raw_public_key(_key, reinterpret_cast<unsigned char *>(raw.data()), &length);
    raw.resize(static_cast<int>(length));
    return raw;
}

// Ed25519 hashes internally, so the digest argument must be null and the message is signed in a
// single call. The signature is always 64 bytes.
QByteArray TestKey::sign(const QByteArray &message) const
{
    QByteArray signature(64, '\0');
    size_t length = static_cast<size_t>(signature.size());
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
        reinterpret_cast<const unsigned char *>(message.constData()), static_cast<size_t>(message.size()));
    EVP_MD_CTX_free(ctx);
    signature.resize(static_cast<int>(length));
    return signature;
}

bool TestKey::writePrivatePem(const QString &path) const
{
    FILE *file = fopen(path.toLocal8Bit().constData(), "w");
    if (!file)
        return false;
    const bool ok = PEM_write_PrivateKey(file, _key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    fclose(file);
    return ok;
}

namespace {

// Needs the openssl program in the PATH. Failing to start, running past 30 s, crashing and a
// nonzero exit code all count as failure; the merged channels bring the program's own error text
// into *error.
bool runOpenssl(const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2").arg(arguments.join(' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

} // namespace

// Makes a CA, then a signing request for the server, then signs that with the CA. The && chain
// stops at the first step that fails. The paths in out are filled in beforehand, so they name
// usable files only if this returns true; folder must already exist.
bool TestCertificates::create(const QString &folder, TestCertificates *out, QString *error)
{
    const QString caKey = folder + "/ca.key";
    out->caFile = folder + "/ca.pem";
    out->certFile = folder + "/server.pem";
    out->keyFile = folder + "/server.key";
    const QString csr = folder + "/server.csr";
    const QString extensions = folder + "/server.ext";
    if (!writeFile(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"))
        return false;
    return runOpenssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", caKey, "-out", out->caFile, "-days", "2", "-subj", "/CN=Tonvale Test CA" },
               error)
        && runOpenssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          out->keyFile, "-out", csr, "-subj", "/CN=127.0.0.1" },
            error)
        && runOpenssl({ "x509", "-req", "-in", csr, "-CA", out->caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
                          out->certFile, "-days", "2", "-extfile", extensions },
            error);
}

// The script writes its arguments one per line and exits before the shell reaches the padding, so
// the padding changes only the size. argsFile stands in single quotes and must not contain one.
QByteArray scriptInstaller(const QString &argsFile, int exitCode, qint64 padding)
{
    QByteArray script
        = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.toUtf8() + "'\nexit " + QByteArray::number(exitCode) + "\n";
    if (padding > 0)
        script += QByteArray(static_cast<int>(padding), 'x');
    return script;
}

QByteArray manifestOf(const QString &fileName, const QString &version, const QByteArray &bytes)
{
    // The three values go in through one arg() call, so a percent sign in the file name is not
    // taken for a placeholder. Nothing is escaped for JSON: names must be free of quotes and
    // backslashes.
    return QStringLiteral(R"({"file":"%1","version":"%2","sha256":"%3"})")
        .arg(
            fileName, version, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()))
        .toUtf8();
}

void serveUpdate(
    TestServer &server, const std::string &path, const QByteArray &bytes, const QString &version, const TestKey &key)
{
    // "/dl/Tonvale Setup.sh" gives "Tonvale Setup.sh". Without a slash rfind returns npos, npos +
    // 1 wraps to 0 and the whole path is the name.
    const QString name = QString::fromStdString(path.substr(path.rfind('/') + 1));
    const QByteArray manifest = manifestOf(name, version, bytes);
    server.serve(path, bytes);
    server.serve(path + ".manifest", manifest);
    server.serve(path + ".manifest.sig", key.sign(manifest));
}

bool writeUpdateIni(const QString &programDir, const QByteArray &publicKey)
{
    QSettings ini(programDir + "/Update.ini", QSettings::IniFormat);
    ini.setValue("Signature/PublicKey", QString::fromLatin1(publicKey.toBase64()));
    // Writes the file now, so that status() reports the outcome; otherwise it would be written
    // only on destruction.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// A file that cannot be opened reads as empty, the same as an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

namespace {
// A pid of 0 stands for the calling process.
QString procFile(qint64 pid, const char *name)
{
    return pid ? QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name))
               : QStringLiteral("/proc/self/") + QLatin1String(name);
}
} // namespace

// VmHWM is the highest resident memory so far, so it never falls unless reset. Returns -1 if the
// process or the entry cannot be read.
qint64 peakMemoryKb(qint64 pid)
{
    static const QRegularExpression line(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(readFile(procFile(pid, "status"))));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

bool resetPeakMemory(qint64 pid)
{
    QFile clear(procFile(pid, "clear_refs"));
    // Writing 5 to clear_refs sets the peak back to the current resident size, so a later
    // peakMemoryKb() covers only what came after.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
