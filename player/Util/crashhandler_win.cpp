#include "crashhandler.h"

#include <windows.h>

namespace {
typedef BOOL(WINAPI *MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, int, const void *, const void *, const void *);

// Mirrors DbgHelp's MINIDUMP_EXCEPTION_INFORMATION without its header, since
// the library is loaded at run time.
struct ExceptionInformation
{
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
};

// MiniDumpWithDataSegs | WithFullMemory | WithHandleData | WithUnloadedModules
// | WithIndirectlyReferencedMemory | WithProcessThreadData
const int kDumpFlags = 0x167;

struct DumpJob
{
    MiniDumpWriteDumpFn writeDump;
    HANDLE file;
    ExceptionInformation info;
    bool hasException;
};

// The dump is written from a thread of its own: a process cannot reliably
// walk the stack of the thread that is running the dump writer (Wine's
// DbgHelp faults doing so), and the crashed thread's stack may be exhausted.
DWORD WINAPI writeDumpThread(LPVOID parameter)
{
    DumpJob *job = static_cast<DumpJob *>(parameter);
    job->writeDump(GetCurrentProcess(), GetCurrentProcessId(), job->file, kDumpFlags,
        job->hasException ? &job->info : nullptr, nullptr, nullptr);
    return 0;
}

LONG WINAPI writeMiniDump(EXCEPTION_POINTERS *pointers)
{
    // A second fault while dumping must not start another dump.
    static LONG entered = 0;
    if (InterlockedExchange(&entered, 1) != 0)
        return EXCEPTION_EXECUTE_HANDLER;

    HMODULE dbghelp = LoadLibraryA("DbgHelp.dll");
    if (!dbghelp)
        return EXCEPTION_EXECUTE_HANDLER;
    // Through void* because FARPROC and the real signature differ.
    auto writeDump
        = reinterpret_cast<MiniDumpWriteDumpFn>(reinterpret_cast<void *>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    if (!writeDump) {
        FreeLibrary(dbghelp);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    const char *fileName = "crash.dmp";
    HANDLE file = CreateFileA(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OutputDebugStringA(fileName);
    if (file != INVALID_HANDLE_VALUE) {
        DumpJob job;
        job.writeDump = writeDump;
        job.file = file;
        job.info.ThreadId = GetCurrentThreadId();
        job.info.ExceptionPointers = pointers;
        job.info.ClientPointers = FALSE;
        job.hasException = pointers != nullptr;
        HANDLE thread = CreateThread(nullptr, 0, writeDumpThread, &job, 0, nullptr);
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        CloseHandle(file);
    }
    FreeLibrary(dbghelp);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace

void installPlatformCrashHandler()
{
    SetUnhandledExceptionFilter(writeMiniDump);
}

void preparePlatformCrashHandlerForThread()
{
    // The unhandled-exception filter runs on the faulting thread, and for a
    // stack overflow Windows reserves the guard page's room for it: nothing
    // to prepare per thread.
}

void releasePlatformCrashReport()
{
    // The minidump file is made only when there is a crash.
}
