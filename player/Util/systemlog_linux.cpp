#include "systemlog.h"
#include "util.h"

#include <spdlog/sinks/syslog_sink.h>

#include <sys/stat.h>
#include <syslog.h>

// The journal takes what is sent to syslog, with the program's name.
spdlog::sink_ptr makeSystemLogSink()
{
    return std::make_shared<spdlog::sinks::syslog_sink_mt>("Tonvale", LOG_PID, LOG_USER, true);
}

void Util::shareNewFilesWithGroup()
{
    const mode_t mask = ::umask(0);
    ::umask(mask & ~static_cast<mode_t>(S_IRWXG));
}
