#pragma once

// Platform seam, free of Qt so that each implementation builds on its own.
// Installs the process's crash handler: on a fatal error it writes
// "crash.dmp" into the working directory (a minidump on Windows, a readable
// report with a stack trace elsewhere) and lets the process end. On Linux
// the file is opened (created, not emptied) at installation, so that the
// handler itself only writes; a file of a previous crash stays until the
// next one.
void installPlatformCrashHandler();

// At an orderly end: removes the report file installPlatformCrashHandler
// created when it stayed empty, so that only a crash leaves one. A report
// of an earlier crash, or a file another instance made, stays.
void releasePlatformCrashReport();

// Gives the calling thread what the handler needs to run there even when
// the thread's own stack overflowed (an alternate signal stack on Linux,
// released when the thread ends). The installing thread has it already;
// every thread the player starts calls it first thing.
void preparePlatformCrashHandlerForThread();
