#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// An HTTP or HTTPS server on 127.0.0.1 for one test. Routes are added to
// http() before start(); every request's raw target is recorded.
class TestServer final
{
public:
    TestServer();
    TestServer(const QString &certFile, const QString &keyFile);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    httplib::Server &http() { return *_server; }
    // Serves body with a "Content-Length" at path.
    void serve(const std::string &path, const QByteArray &body);
    // Serves bytes of 'x' at path, made piece by piece as they are sent
    // (never held whole), with their "Content-Length"; or, with statedLength
    // 0 or more, chunked under a "Content-Length" of statedLength. Sending
    // stops when the client goes away.
    void serveStream(const std::string &path, qint64 bytes, qint64 statedLength = -1);
    // Bytes of streamed answers sent so far.
    qint64 streamed() const { return _streamed.load(); }
    bool start();
    QString url(const QString &target) const;
    QStringList targets() const;

private:
    std::unique_ptr<httplib::Server> _server;
    bool _tls = false;
    int _port = -1;
    std::thread _thread;
    mutable std::mutex _mutex;
    QStringList _targets;
    std::atomic<qint64> _streamed { 0 };
};

// An Ed25519 key pair made for one test run.
class TestKey final
{
public:
    TestKey();
    ~TestKey();
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    QByteArray publicKey() const; // 32 raw bytes
    QByteArray sign(const QByteArray &message) const;
    bool writePrivatePem(const QString &path) const;

private:
    struct evp_pkey_st *_key = nullptr;
};

// A test certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it, made with the openssl command line in folder.
struct TestCertificates
{
    QString caFile;
    QString certFile;
    QString keyFile;
    static bool create(const QString &folder, TestCertificates *out, QString *error);
};

// A shell-script installer that writes its arguments, one per line, to
// argsFile and exits with exitCode. padding bytes follow the exit (never run).
QByteArray scriptInstaller(const QString &argsFile, int exitCode, qint64 padding = 0);
// The update manifest of a file named fileName with these bytes, as
// scripts/sign-installer.sh writes it.
QByteArray manifestOf(const QString &fileName, const QString &version, const QByteArray &bytes);
// Serves bytes at path with path.manifest and path.manifest.sig signed by key.
void serveUpdate(
    TestServer &server, const std::string &path, const QByteArray &bytes, const QString &version, const TestKey &key);
// Writes Update.ini with the trusted key into programDir.
bool writeUpdateIni(const QString &programDir, const QByteArray &publicKey);
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// The most the updater may have resident (in kB) while it refuses an answer: 300 MB. A sanitizer build keeps freed
// memory aside (ASan's quarantine) or adds shadow memory for what is used (TSan), so there the bound is 1 GiB: still
// below what a whole answer of 1.5 GiB would take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kPeakAllowanceKb = 1024 * 1024;
#else
constexpr qint64 kPeakAllowanceKb = 300 * 1024;
#endif

// The peak resident memory of this process in kB (VmHWM; -1 when unknown),
// and its reset to the memory resident now.
qint64 peakMemoryKb(qint64 pid = 0);
bool resetPeakMemory(qint64 pid = 0);
