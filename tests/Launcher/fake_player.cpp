// Stand-in player for the launcher tests. Each run appends a line to
// runs.txt beside the program and then follows line N of plan.txt (the last
// line repeats): "crash", "exit <code>" or "sleep <ms> exit <code>".
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main()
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
    if (step == "crash") {
        std::raise(SIGSEGV);
        return 99;
    }
    if (std::sscanf(step.c_str(), "sleep %d exit %d", &sleepMs, &code) != 2)
        std::sscanf(step.c_str(), "exit %d", &code);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return code;
}
