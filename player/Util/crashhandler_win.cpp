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

LONG WINAPI writeMiniDump(EXCEPTION_POINTERS *pointers)
{
    HMODULE dbghelp = LoadLibraryA("DbgHelp.dll");
    if (!dbghelp)
        return EXCEPTION_EXECUTE_HANDLER;
    auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(GetProcAddress(dbghelp, "MiniDumpWriteDump"));
    if (!writeDump) {
        FreeLibrary(dbghelp);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    const char *fileName = "crash.dmp";
    HANDLE file = CreateFileA(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OutputDebugStringA(fileName);
    if (file != INVALID_HANDLE_VALUE) {
        ExceptionInformation info;
        info.ThreadId = GetCurrentThreadId();
        info.ExceptionPointers = pointers;
        info.ClientPointers = FALSE;
        writeDump(
            GetCurrentProcess(), GetCurrentProcessId(), file, kDumpFlags, pointers ? &info : nullptr, nullptr, nullptr);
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
