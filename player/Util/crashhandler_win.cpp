#include "crashhandler.h"

#include <windows.h>

#include <cwchar>
#include <string>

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

// The report file, opened in advance (openPlatformCrashReport): the handler
// makes no file, only writes into this one.
HANDLE g_reportFile = INVALID_HANDLE_VALUE;
bool g_reportCreated = false;
std::wstring g_reportPath;

std::wstring widen(const char *utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

std::wstring reportName(const std::wstring &folder, int number)
{
    if (number == 0)
        return folder + L"\\crash.dmp";
    return folder + L"\\crash-" + std::to_wstring(number) + L".dmp";
}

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
    OutputDebugStringA("crash.dmp");
    HANDLE file = g_reportFile;
    if (file != INVALID_HANDLE_VALUE) {
        // A report of an earlier crash in the same file is replaced.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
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
        FlushFileBuffers(file);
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

bool openPlatformCrashReport(const char *folder, int keep)
{
    releasePlatformCrashReport();
    std::wstring wideFolder = widen(folder);
    if (wideFolder.empty())
        return false;
    for (wchar_t &c : wideFolder) {
        if (c == L'/')
            c = L'\\';
    }
    CreateDirectoryW(wideFolder.c_str(), nullptr);
    g_reportPath = reportName(wideFolder, 0);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(g_reportPath.c_str(), GetFileExInfoStandard, &data)) {
        const bool plainFile = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        if (plainFile && data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) {
            DeleteFileW(g_reportPath.c_str());
        } else {
            // MoveFileEx moves a link itself, never what it points to.
            DeleteFileW(reportName(wideFolder, keep - 1).c_str());
            for (int n = keep - 1; n >= 1; --n) {
                MoveFileExW(reportName(wideFolder, n - 1).c_str(), reportName(wideFolder, n).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            }
            if (keep <= 1)
                DeleteFileW(g_reportPath.c_str());
        }
    }
    // CREATE_NEW: whatever still stands at the name (a link planted there
    // included) is not opened.
    g_reportFile = CreateFileW(g_reportPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    g_reportCreated = g_reportFile != INVALID_HANDLE_VALUE;
    return g_reportCreated;
}

void releasePlatformCrashReport()
{
    if (g_reportFile == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER size;
    const bool empty = GetFileSizeEx(g_reportFile, &size) && size.QuadPart == 0;
    // No report from here on: the handler finds no file.
    HANDLE file = g_reportFile;
    g_reportFile = INVALID_HANDLE_VALUE;
    CloseHandle(file);
    if (g_reportCreated && empty)
        DeleteFileW(g_reportPath.c_str());
}
