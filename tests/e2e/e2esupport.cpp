/*
 * Prepares, starts and observes the player, launcher and demo platform for tests that watch them
 * from outside, through files, /proc, sockets and HTTP. makeProgramFolder lays out a directory,
 * playerEnvironment aims a process at it, and startDemoPlatform yields the addresses that
 * pointPlayerAt writes before the player starts. runtimeFolder and instanceKey together build the
 * path on which LauncherStandIn locks and sendToPlayer connects, so both must follow the same
 * naming as the programs. Results are mostly read by polling: waitFor repeats a check over a log
 * or a process state until it holds or time runs out.
 */
#include "e2esupport.h"

#include "launchercontract.h"

#include <unistd.h>

#include <cmath>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QSharedMemory>
#include <QTest>
#include <QTimer>

namespace E2e {

QString playerProgram()
{
    return QStringLiteral(TONVALE_E2E_PLAYER);
}

QString launcherProgram()
{
    // TONVALE_BIN_DIR must be defined as a quoted string literal, because it is joined to the file
    // name at compile time.
    return QStringLiteral(TONVALE_BIN_DIR "/Tonvale_Launcher");
}

QString updaterProgram()
{
    return QStringLiteral(TONVALE_BIN_DIR "/Update");
}

QString demoPlatformProgram()
{
    return QStringLiteral(TONVALE_BIN_DIR "/tonvale-demo-platform");
}

// Needs a fresh dir: mkpath accepts folders that exist, but QFile::copy does not overwrite, so a
// second call on the same dir returns an empty string.
QString makeProgramFolder(const QString &dir)
{
    const QDir base(dir);
    for (const char *sub : { "prog", "state", "tmp", "xdg" })
        if (!base.mkpath(QLatin1String(sub)))
            return QString();
    const QString prog = base.filePath(QStringLiteral("prog"));
    if (!QFile::setPermissions(
            base.filePath(QStringLiteral("xdg")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || !QFile::copy(playerProgram(), prog + QStringLiteral("/Tonvale"))
        || !QFile::copy(launcherProgram(), prog + QStringLiteral("/Tonvale_Launcher")))
        return QString();
    return prog;
}

QProcessEnvironment playerEnvironment(const QString &dir)
{
    const QDir base(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("disk"));
    env.insert(QStringLiteral("SDL_DISKAUDIOFILE"), base.filePath(QStringLiteral("audio.raw")));
    env.insert(QStringLiteral("TONVALE_DEVICE_STORE"), base.filePath(QStringLiteral("device.ini")));
    env.insert(QStringLiteral("TMPDIR"), base.filePath(QStringLiteral("tmp")));
    // Helpers that take an xdgDir need this same dir/xdg for a player started with this
    // environment; its run-time folder is then dir/xdg/tonvale.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base.filePath(QStringLiteral("xdg")));
    return env;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, and the last wait is followed by one more test. With 250 ms the tests fall at
    // about 0, 100, 200 and 300 ms.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(100);
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool startDemoPlatform(QProcess &process, const QStringList &arguments, const QString &outputFile, QString *httpUrl,
    QString *gatewayUrl, QString *error)
{
    // Port 0: a port probed free and handed over could be taken by anyone in
    // between.
    process.setProgram(demoPlatformProgram());
    process.setArguments(arguments + QStringList { "--http-port", "0", "--ws-port", "0" });
    // Both channels go to one file, set before the start, so the addresses can be polled from it
    // and error messages end up in the text reported on failure.
    process.setStandardOutputFile(outputFile);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(5000)) {
        *error = QStringLiteral("the demo platform did not start: ") + process.errorString();
        return false;
    }
    // It prints the lines for system.ini once it listens.
    static const QRegularExpression http(QStringLiteral("System/HttpServer=(http://127\\.0\\.0\\.1:\\d+)"));
    static const QRegularExpression gateway(QStringLiteral("System/WebSocketServer=(ws://\\S+)"));
    // The wait also ends when the process has exited, so a platform that dies at once does not
    // cost the full 30 seconds. A true result therefore does not yet mean success; the state check
    // afterwards tells the two apart.
    const bool ready = waitFor(
        [&] {
            const QString out = QString::fromUtf8(readFile(outputFile));
            const auto h = http.match(out);
            const auto g = gateway.match(out);
            if (!h.hasMatch() || !g.hasMatch())
                return process.state() == QProcess::NotRunning;
            *httpUrl = h.captured(1);
            *gatewayUrl = g.captured(1);
            return true;
        },
        30000);
    if (!ready || process.state() == QProcess::NotRunning) {
        *error = QStringLiteral("the demo platform is not listening; its output:\n")
            + QString::fromUtf8(readFile(outputFile));
        return false;
    }
    return true;
}

QString runtimeFolder(const QString &xdgDir)
{
    // The programs' rule, for the folders a test gives them.
    QString xdg = xdgDir.isEmpty() ? qEnvironmentVariable("XDG_RUNTIME_DIR") : xdgDir;
    // An unset, empty or relative XDG_RUNTIME_DIR falls back to a per-user folder in the temporary
    // directory, such as /tmp/tonvale-1000 for user id 1000.
    const QString folder = QDir::isAbsolutePath(xdg)
        ? xdg + QStringLiteral("/tonvale")
        : QDir::tempPath() + QStringLiteral("/tonvale-%1").arg(::geteuid());
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

void removeLauncherSegment(const QString &xdgDir)
{
    // The last one to detach removes the segment: under each key the
    // launcher may have taken (another account's segment under one makes it
    // go on to the next key file).
    const QString base = runtimeFolder(xdgDir) + (QLatin1Char('/') + QLatin1String(LauncherContract::kSegmentName));
    // Key files are tried as base, base.1, base.2 up to base.63, and the first one that does not
    // exist ends the search.
    for (int index = 0; index < 64; ++index) {
        const QString key = index == 0 ? base : base + QLatin1Char('.') + QString::number(index);
        if (!QFile::exists(key))
            break;
        QSharedMemory segment;
        segment.setNativeKey(key);
        if (segment.attach())
            segment.detach();
    }
}

qint64 playerPid(const QString &log, const QString &version)
{
    // A given version is escaped so that its dots match only dots: 1.2 does not match 1x2. Without
    // one, whatever stands between the quotes is accepted.
    const QString versionPattern = version.isEmpty() ? QStringLiteral("[^\"]*") : QRegularExpression::escape(version);
    const QRegularExpression line(QStringLiteral("Tonvale start, version \"%1\" pid (\\d+)").arg(versionPattern));
    qint64 pid = 0;
    auto it = line.globalMatch(log);
    while (it.hasNext())
        pid = it.next().captured(1).toLongLong();
    return pid;
}

QString newDeviceId(const QString &log, const QString &deviceStore)
{
    // The log shows only the identifier's first characters.
    static const QRegularExpression id(QStringLiteral("create uuid: \\S+\\n.*getNewMac from Reg: ([0-9A-F]{6})\\*{4}"),
        QRegularExpression::DotMatchesEverythingOption);
    // The dot matches line breaks here and the match is greedy, so the six characters come from
    // the last masked identifier after a "create uuid" line.
    const QString prefix = id.match(log).captured(1);
    if (prefix.isEmpty())
        return QString();
    const QString stored = QSettings(deviceStore, QSettings::IniFormat).value(QStringLiteral("UUID")).toString();
    // The stored value must have 32 characters and begin with the logged six, so an identifier
    // other than the logged one is not returned.
    return stored.size() == 32 && stored.startsWith(prefix) ? stored : QString();
}

QString instanceKey(const QString &programDir)
{
    // The canonical path gives one key for a folder however it is reached, through a symlink or a
    // relative path. The folder must exist, since canonicalPath is empty otherwise.
    const QByteArray folder = QDir(programDir).canonicalPath().toUtf8();
    return QLatin1String(LauncherContract::kFolderKeyPrefix)
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Md5).toHex().left(16));
}

LauncherStandIn::LauncherStandIn(const QString &programDir, const QString &xdgDir)
    : _lock(runtimeFolder(xdgDir) + QLatin1Char('/') + instanceKey(programDir)
        + QLatin1String(LauncherContract::kLauncherLockSuffix))
{
    _segment.setNativeKey(runtimeFolder(xdgDir) + (QLatin1Char('/') + QLatin1String(LauncherContract::kSegmentName)));
    // Attaching comes first because create fails when the segment already exists. One byte is
    // enough, as nothing is stored in it here.
    if (!_segment.attach() && !_segment.create(1))
        _error = QStringLiteral("launcher segment: ") + _segment.errorString();
    // Zero turns off staleness by age, so a lock file that has been held for long is not taken
    // over for its age alone. It has to be set before tryLock.
    _lock.setStaleLockTime(0);
    if (!_lock.tryLock(5000))
        _error += QStringLiteral(" launcher lock: error %1").arg(int(_lock.error()));
}

LauncherStandIn::~LauncherStandIn()
{
    release();
}

// May be called more than once, as the destructor calls it again: the segment is checked first,
// and unlocking a lock that is not held does nothing.
void LauncherStandIn::release()
{
    if (_segment.isAttached())
        _segment.detach();
    _lock.unlock();
}

QList<qint64> processesOf(const QString &program)
{
    // The kernel reports the resolved path of a running program, so the wanted one is resolved as
    // well before comparing.
    const QString target = QFileInfo(program).canonicalFilePath();
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // A zombie's exe link reads as nothing.
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (!exe.isEmpty() && exe == target)
            pids << pid;
    }
    return pids;
}

QMultiMap<QString, qint64> processesIn(const QString &folder)
{
    QMultiMap<QString, qint64> found;
    // The closing slash keeps a sibling out: /tmp/a/ is no prefix of /tmp/ab/prog.
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        // A program replaced while it runs reads as "<path> (deleted)".
        if (exe.endsWith(QLatin1String(" (deleted)")))
            exe.chop(10);
        if (exe.startsWith(prefix))
            found.insert(QFileInfo(exe).fileName(), pid);
    }
    return found;
}

bool audioIsNotSilence(const QString &rawAudio)
{
    const QByteArray bytes = readFile(rawAudio);
    const int count = bytes.size() / 4;
    const float *samples = reinterpret_cast<const float *>(bytes.constData());
    float peak = 0;
    for (int i = 0; i < count; ++i) {
        // Checked for each sample because std::max would silently pass over a NaN, while an
        // infinity would count as loud.
        if (!std::isfinite(samples[i]))
            return false;
        peak = std::max(peak, std::fabs(samples[i]));
    }
    // Exactly 44100 samples, 176400 bytes, are still too few. A missing file reads as empty and
    // gives false.
    return count > 44100 && peak > 0.05f;
}

bool sendToPlayer(const QString &programDir, const QString &xdgDir, const QString &message)
{
    QLocalSocket socket;
    socket.connectToServer(runtimeFolder(xdgDir) + QLatin1Char('/') + instanceKey(programDir));
    if (!socket.waitForConnected(3000))
        return false;
    const QByteArray payload = message.toUtf8();
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    // The length goes first as four big-endian bytes and counts UTF-8 bytes, not characters:
    // "exit" becomes 00 00 00 04 and its four letters. The payload is appended raw, since
    // streaming the byte array would add a second length.
    stream << quint32(payload.size());
    frame.append(payload);
    socket.write(frame);
    // Any reply bytes count as the acknowledgement; their content is not read.
    return socket.waitForBytesWritten(3000) && socket.waitForReadyRead(3000);
}

QJsonDocument AdminApi::request(const QString &path, const QJsonObject *body, int *status)
{
    QNetworkRequest req(QUrl(_baseUrl + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply
        = body ? _network.post(req, QJsonDocument(*body).toJson(QJsonDocument::Compact)) : _network.get(req);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 10 seconds without an answer. The loop is the timer's context, so a
    // timer still pending when the function returns does not fire into a destroyed loop.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP response, as on a refused connection, the attribute is unset and the status
    // becomes 0.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll());
    reply->deleteLater();
    return answer;
}

void pointPlayerAt(const QString &programDir, const QString &httpUrl, const QString &gatewayUrl)
{
    QSettings ini(programDir + QStringLiteral("/system.ini"), QSettings::IniFormat);
    ini.setValue(QStringLiteral("System/HttpServer"), httpUrl);
    ini.setValue(QStringLiteral("System/WebSocketServer"), gatewayUrl);
    ini.setValue(QStringLiteral("System/HttpRetryCount"), 2);
    ini.setValue(QStringLiteral("System/HttpRetryTime"), 1);
    // Writes the file out now, so that a player started right after this call finds the new
    // values.
    ini.sync();
}

} // namespace E2e
