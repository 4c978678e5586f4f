// From the failed first start of a new version to music from the old one: the
// program folder as the updater leaves it (update-pending.json, previous/),
// with a new player that ends at once, or (--hang) one that hangs without
// playing; the real launcher rolls it back and starts the old player (test
// build) against the demo platform. Prints figures, asserts nothing.
#include "e2esupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {
// Times of one round in milliseconds. The three are set together, and only when the first start,
// the rollback and the music were all seen; otherwise they stay -1, which print() drops.
struct Round
{
    qint64 firstStartToDecisionMs = -1;
    qint64 decisionToMusicMs = -1;
    qint64 firstStartToMusicMs = -1;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Plays one update that fails, in a temporary folder of its own, from the pending update to sound
// from the old player. Without a program folder it returns the round with its -1 values.
Round runOnce(const QString &httpUrl, const QString &gatewayUrl, bool hang)
{
    Round round;
    QTemporaryDir dir;
    const QString prog = E2e::makeProgramFolder(dir.path());
    if (prog.isEmpty())
        return round;
    E2e::pointPlayerAt(prog, httpUrl, gatewayUrl);
    QFile::copy(E2e::updaterProgram(), prog + "/Update");
    QDir().mkpath(prog + "/previous");
    for (const char *name : { "Tonvale", "Tonvale_Launcher", "Update" })
        QFile::copy(prog + "/" + name, prog + "/previous/" + name);
    writeFile(prog + "/update-pending.json", R"({"from":"4.1.4","to":"4.1.5"})");
    QFile::remove(prog + "/Tonvale");
    // The stand-in notes the time of each of its starts.
    const QByteArray stamp = "date +%s%3N >> \"$(dirname \"$0\")/bad-starts.txt\"\n";
    // The stamp is in milliseconds since the epoch, the same clock as currentMSecsSinceEpoch(), so
    // both can be subtracted. With exec the sleep takes over the shell's process instead of
    // becoming its child.
    writeFile(prog + "/Tonvale", "#!/bin/sh\n" + stamp + (hang ? "exec sleep 100000\n" : "exit 1\n"));
    // A file made by writeFile() has no execute right, and the launcher could not start it.
    QFile::setPermissions(prog + "/Tonvale", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess launcher;
    QProcessEnvironment env = E2e::playerEnvironment(dir.path());
    env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(prog);
    launcher.setStandardOutputFile(dir.filePath("launcher.txt"));
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(prog + "/Tonvale_Launcher", QStringList());
    qint64 decisionAt = 0;
    qint64 musicAt = 0;
    E2e::waitFor(
        [&] {
            // Taken before the files are read, so the reading time does not count. Zero in
            // decisionAt or musicAt means not seen yet.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (decisionAt == 0 && E2e::readFile(dir.filePath("launcher.txt")).contains("rolled back to 4.1.4"))
                decisionAt = now;
            if (decisionAt != 0) {
                const QString log = QString::fromUtf8(E2e::readFile(prog + "/logs/log.txt"));
                const int start = log.indexOf("Tonvale start, version \"4.1.4\"");
                // The song line must come after the old version's start line; with no such line
                // indexOf gives -1, which is never above start. The log alone is not enough: the
                // recorded audio must hold sound too.
                if (start >= 0 && log.indexOf("current play : ", start) > start
                    && E2e::audioIsNotSilence(dir.filePath("audio.raw")))
                    musicAt = now;
            }
            return musicAt != 0;
        },
        240000);
    // Each start appends a line, so the first is the earliest. A missing file splits into one
    // empty entry, which reads as 0 and leaves the round without a result.
    const QList<QByteArray> starts = E2e::readFile(prog + "/bad-starts.txt").split('\n');
    const qint64 firstStart = starts.isEmpty() ? 0 : starts.first().trimmed().toLongLong();
    // First start at 1000, rollback at 4000 and music at 6500 give 3000, 2500 and 5500 ms.
    if (firstStart > 0 && decisionAt > 0 && musicAt > 0) {
        round.firstStartToDecisionMs = decisionAt - firstStart;
        round.decisionToMusicMs = musicAt - decisionAt;
        round.firstStartToMusicMs = musicAt - firstStart;
    }
    // What still runs from this folder has to end before the folder is removed and the next round
    // starts.
    for (qint64 pid : E2e::processesIn(dir.path()).values())
        ::kill(pid_t(pid), SIGKILL);
    launcher.waitForFinished(5000);
    E2e::removeLauncherSegment(dir.filePath("xdg"));
    return round;
}

// Prints median and range in seconds. An even count takes the upper of the two middle values:
// 2000, 3000, 5000 and 9000 ms give 5.0 s.
void print(const char *what, std::vector<qint64> values)
{
    values.erase(std::remove(values.begin(), values.end(), qint64(-1)), values.end());
    if (values.empty()) {
        std::printf("  %-50s no result\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("  %-50s median %6.1f s   (%.1f .. %.1f s, %zu rounds)\n", what, values[values.size() / 2] / 1000.0,
        values.front() / 1000.0, values.back() / 1000.0, values.size());
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int repeats = 5;
    bool hang = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // The value is consumed with the option; a --repeats with nothing after it is ignored.
        if (args.at(i) == "--repeats" && i + 1 < args.size())
            repeats = args.at(++i).toInt();
        else if (args.at(i) == "--hang")
            hang = true;
    }
    QTemporaryDir platformDir;
    QProcess platform;
    QString httpUrl;
    QString gatewayUrl;
    QString error;
    // One platform serves all rounds; only the program folder is new each time.
    if (!E2e::startDemoPlatform(platform,
            { "--state", platformDir.filePath("state"), "--scenario", TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json",
                "--no-speech", "--auto-bind" },
            platformDir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error)) {
        std::fprintf(stderr, "demo platform: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<qint64> decision;
    std::vector<qint64> music;
    std::vector<qint64> total;
    for (int i = 0; i < repeats; ++i) {
        const Round round = runOnce(httpUrl, gatewayUrl, hang);
        std::printf("round %d: first failed start -> rollback %lld ms, rollback -> music %lld ms, total %lld ms\n",
            i + 1, round.firstStartToDecisionMs, round.decisionToMusicMs, round.firstStartToMusicMs);
        std::fflush(stdout);
        decision.push_back(round.firstStartToDecisionMs);
        music.push_back(round.decisionToMusicMs);
        total.push_back(round.firstStartToMusicMs);
    }
    std::printf("new player that %s:\n", hang ? "hangs without playing" : "ends at once");
    print("first failed start -> rollback done", decision);
    print("rollback done -> music from the old version", music);
    print("first failed start -> music from the old version", total);
    platform.terminate();
    platform.waitForFinished(10000);
    return 0;
}
