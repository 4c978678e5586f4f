#include "crashhandler.h"

#include <backward.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {
const int kFatalSignals[] = { SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP };

// A separate stack, so that a stack overflow can still be reported.
char g_altStack[1 << 20];

void writeReport(int signal, siginfo_t *info, void *ucontext)
{
    FILE *out = std::fopen("crash.dmp", "w");
    if (!out)
        return;
    std::fprintf(out, "Tonvale crash report\nsignal: %d (%s)\nfaulting address: %p\npid: %d\n\n", signal,
        strsignal(signal), info ? info->si_addr : nullptr, int(getpid()));
    std::fflush(out);

    backward::StackTrace trace;
    auto *uctx = static_cast<ucontext_t *>(ucontext);
#if defined(__x86_64__)
    void *errorAddress = uctx ? reinterpret_cast<void *>(uctx->uc_mcontext.gregs[REG_RIP]) : nullptr;
#elif defined(__aarch64__)
    void *errorAddress = uctx ? reinterpret_cast<void *>(uctx->uc_mcontext.pc) : nullptr;
#else
    void *errorAddress = nullptr;
#endif
    if (errorAddress)
        trace.load_from(errorAddress, 64, ucontext, info ? info->si_addr : nullptr);
    else
        trace.load_here(64);

    backward::Printer printer;
    printer.snippet = false;
    printer.color_mode = backward::ColorMode::never;
    printer.address = true;
    printer.print(trace, out);
    std::fclose(out);
}

void crashHandler(int signal, siginfo_t *info, void *ucontext)
{
    writeReport(signal, info, ucontext);
    // Restore the default action and re-raise, so the process ends the way
    // it would have without us (the launcher sees a crash).
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    _exit(128 + signal);
}
} // namespace

void installPlatformCrashHandler()
{
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        sigaction(signal, &action, nullptr);
}
