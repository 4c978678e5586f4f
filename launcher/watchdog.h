#pragma once

#include <QString>

// Keeps the player running: runs it again and again until a run ends with
// exit code 0. A player that cannot be started, or that ends again within a
// few seconds, is restarted after a growing pause so that a broken
// installation never spins a core.
class Watchdog final
{
public:
    explicit Watchdog(const QString &playerPath);

    // Returns when the player has ended with exit code 0.
    void run();

    // The pause before the next start, after a run that returned exitCode
    // and lasted runMs milliseconds; updates the back-off state.
    int nextPauseMs(int exitCode, qint64 runMs);

    static constexpr int kFirstPauseMs = 1000;
    static constexpr int kMaxPauseMs = 30000;
    static constexpr qint64 kShortRunMs = 5000;
    static constexpr qint64 kHealthyRunMs = 60000;

private:
    QString _playerPath;
    int _pauseMs = 0;
};
