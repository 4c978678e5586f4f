#include "stopsignals.h"

#include "postto.h"

#include <QCoreApplication>
#include <atomic>
#include <windows.h>

namespace {
// The object that receives the console's events; the handler runs on a
// thread the system starts for it and only posts to the object's thread.
std::atomic<StopSignals *> s_receiver { nullptr };
std::function<void(int)> s_onStop;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    StopSignals *receiver = s_receiver.load();
    if (!receiver)
        return FALSE;
    postTo(receiver, [] {
        if (s_onStop)
            s_onStop(0);
    });
    return TRUE;
}
} // namespace

struct StopSignals::Private
{
    bool active = false;
};

StopSignals::StopSignals(std::function<void(int)> onStop, QObject *parent)
    : QObject(parent)
    , _d(std::make_unique<Private>())
{
    s_onStop = std::move(onStop);
    s_receiver = this;
    _d->active = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

StopSignals::~StopSignals()
{
    if (_d->active)
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    s_receiver = nullptr;
    s_onStop = nullptr;
}

bool StopSignals::isActive() const
{
    return _d->active;
}
