#include "systemlog.h"
#include "util.h"

#include <spdlog/sinks/msvc_sink.h>

// The debugger's output, which tools such as DebugView show; the event log
// would need a registered message source.
spdlog::sink_ptr makeSystemLogSink()
{
    return std::make_shared<spdlog::sinks::msvc_sink_mt>();
}

void Util::shareNewFilesWithGroup()
{
    // The installer gives the state folder an ACL for the users instead.
}
