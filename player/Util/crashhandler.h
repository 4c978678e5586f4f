#pragma once

// Platform seam, free of Qt so that each implementation builds on its own.
// Installs the process's crash handler: on a fatal error it writes the report
// file openPlatformCrashReport opened (a minidump on Windows, a readable
// report with a stack trace elsewhere) and lets the process end. Until a
// report file is open a crash leaves no report.
void installPlatformCrashHandler();

// Opens the report file in advance, so that the handler itself only writes:
// "crash.dmp" in folder (UTF-8; made when missing). The reports of earlier
// crashes move one place on first (crash.dmp to crash-1.dmp, crash-1.dmp to
// crash-2.dmp, ...), and of keep files in all the oldest goes; an empty
// crash.dmp is no report (a process that was killed left it) and is replaced.
// Returns false when no report file could be made.
bool openPlatformCrashReport(const char *folder, int keep);

// At an orderly end: removes the report file openPlatformCrashReport created
// when it stayed empty, so that only a crash leaves one, and closes it.
void releasePlatformCrashReport();

// Gives the calling thread what the handler needs to run there even when
// the thread's own stack overflowed (an alternate signal stack on Linux,
// released when the thread ends). The installing thread has it already;
// every thread the player starts calls it first thing.
void preparePlatformCrashHandlerForThread();
