#pragma once

#include <spdlog/common.h>

// The system's log (the journal on Linux), for when the log file cannot be
// written; null where there is none.
spdlog::sink_ptr makeSystemLogSink();
