// Stand-in player for the launcher tests. Each run appends a line to
// runs.txt beside the program and then follows line N of plan.txt (the last
// line repeats): "crash", "exit <code>" or "sleep <ms> exit <code>"; or, as a
// running player does, "hold crash" or "hold exit <code>": hold the player's
// single-instance lock until a file "release" appears beside the program,
// then crash, or leave the exit record for a launcher that adopted it and
// exit.
//
// Any other line is a list of steps done in order, as the player would:
// "version <v>" (the version it claims the launcher's segment with, 4.1.4
// unless given), "lock" (take the player's single-instance lock, as a running
// player holds it), "beat <n>" (n heartbeats 100 ms apart), "beat until
// <file>" (heartbeats 100 ms apart until that file, a path relative to the
// program's folder, exists: a file nobody makes beats until the player is
// ended), "healthy" (say it started well), "sleep <ms>", "hang" (stop for
// good, neither beating nor ending), "crash", "exit <code>".
#include "Util/launchersegment.h"
#include "e2esupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
int hold(const std::string &dir, const std::string &step, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString key = E2e::instanceKey(QString::fromStdString(dir));
    const QString runtime = E2e::runtimeFolder();
    QLockFile lock(runtime + QLatin1Char('/') + key + ".lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return 98;
    const QString release = QString::fromStdString(dir + "/release");
    while (!QFile::exists(release))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QFile::remove(release);
    if (step == "hold crash")
        std::raise(SIGSEGV);
    int code = 0;
    std::sscanf(step.c_str(), "hold exit %d", &code);
    QSaveFile record(runtime + QLatin1Char('/') + key + ".exit");
    if (record.open(QIODevice::WriteOnly)) {
        record.write(QByteArray::number(code));
        record.commit();
    }
    lock.unlock();
    return code;
}
// The steps of one line; returns the exit code.
int follow(const std::string &dir, const std::string &step, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString runtime = E2e::runtimeFolder();
    QLockFile lock(runtime + QLatin1Char('/') + E2e::instanceKey(QString::fromStdString(dir)) + ".lock");
    lock.setStaleLockTime(0);
    LauncherSegment segment;
    segment.attach(runtime + QStringLiteral("/TonvaleLauncher"));
    QString version = QStringLiteral("4.1.4");
    bool claimed = false;
    const auto claim = [&] {
        if (!claimed)
            segment.claim(QCoreApplication::applicationPid(), version);
        claimed = true;
    };
    std::istringstream words(step);
    std::string word;
    while (words >> word) {
        if (word == "version") {
            std::string text;
            words >> text;
            version = QString::fromStdString(text);
        } else if (word == "lock") {
            if (!lock.tryLock(0))
                return 98;
        } else if (word == "beat") {
            std::string count;
            words >> count;
            claim();
            if (count == "until") {
                std::string file;
                words >> file;
                const QString path = QString::fromStdString(dir + "/" + file);
                while (!QFile::exists(path)) {
                    segment.beat();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            const int beats = std::atoi(count.c_str());
            for (int i = 0; i < beats; ++i) {
                segment.beat();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } else if (word == "healthy") {
            claim();
            segment.setHealthy();
        } else if (word == "sleep") {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (word == "hang") {
            for (;;)
                ::pause();
        } else if (word == "crash") {
            std::raise(SIGSEGV);
        } else if (word == "exit") {
            int code = 0;
            words >> code;
            // As the player leaves it as it ends: for a launcher that adopted
            // it the exit code, for any launcher the word that it ended by
            // itself.
            QSaveFile record(runtime + QLatin1Char('/') + E2e::instanceKey(QString::fromStdString(dir)) + ".exit");
            if (record.open(QIODevice::WriteOnly)) {
                record.write(QByteArray::number(code));
                record.commit();
            }
            if (lock.isLocked())
                lock.unlock();
            return code;
        }
    }
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, length > 0 ? size_t(length) : 0);
    dir = dir.substr(0, dir.rfind('/'));

    int run = 0;
    {
        std::ifstream runs(dir + "/runs.txt");
        std::string line;
        while (std::getline(runs, line))
            ++run;
    }
    std::ofstream(dir + "/runs.txt", std::ios::app) << "run " << run << "\n";

    std::vector<std::string> plan;
    {
        std::ifstream file(dir + "/plan.txt");
        std::string line;
        while (std::getline(file, line))
            if (!line.empty())
                plan.push_back(line);
    }
    const std::string step = plan.empty() ? "exit 0" : plan[std::min<size_t>(size_t(run), plan.size() - 1)];
    if (step.rfind("hold", 0) == 0)
        return hold(dir, step, argc, argv);
    return follow(dir, step, argc, argv);
}
