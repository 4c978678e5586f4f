// Stand-in player for the launcher tests. Each run appends a line to
// runs.txt beside the program and then follows line N of plan.txt (the last
// line repeats): "crash", "exit <code>" or "sleep <ms> exit <code>"; or, as a
// running player does, "hold crash" or "hold exit <code>": hold the player's
// single-instance lock until a file "release" appears beside the program,
// then crash, or leave the exit record for a launcher that adopted it and
// exit.
#include "e2esupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>
#include <chrono>
#include <csignal>
#include <fstream>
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
    int sleepMs = 0;
    int code = 0;
    if (step.rfind("hold", 0) == 0)
        return hold(dir, step, argc, argv);
    if (step == "crash") {
        std::raise(SIGSEGV);
        return 99;
    }
    if (std::sscanf(step.c_str(), "sleep %d exit %d", &sleepMs, &code) != 2)
        std::sscanf(step.c_str(), "exit %d", &code);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return code;
}
