#pragma once

#include <QObject>
#include <functional>
#include <memory>

// Turns the system's requests to stop (SIGTERM, SIGINT and SIGHUP on Linux;
// the console's close, Ctrl+C and shut-down events on Windows) into a call of
// onStop on the thread that made this object, through its event loop, so the
// program can leave its event loop and wind down in order instead of dying
// where it stands. onStop gets the exit code to use: 128 + the signal number
// on Linux (143 for SIGTERM), as a shell reports a process ended by it.
//
// One per process; restores the previous handlers when destroyed.
class StopSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(StopSignals)

public:
    explicit StopSignals(std::function<void(int exitCode)> onStop, QObject *parent = nullptr);
    ~StopSignals() override;

    // Whether the handlers could be installed.
    bool isActive() const;

private:
    struct Private;
    std::unique_ptr<Private> _d;
};
