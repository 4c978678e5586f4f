#pragma once

// Platform seam, free of Qt so that each implementation builds on its own.
// Installs the process's crash handler: on a fatal error it writes
// "crash.dmp" into the working directory (a minidump on Windows, a readable
// report with a stack trace elsewhere) and lets the process end.
void installPlatformCrashHandler();
