#include "watchdog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

Watchdog::Watchdog(const QString &playerPath)
    : _playerPath(playerPath)
{
}

int Watchdog::nextPauseMs(int exitCode, qint64 runMs)
{
    if (runMs >= kHealthyRunMs)
        _pauseMs = 0;
    // -2: the program could not be started at all.
    if (exitCode == -2 || runMs < kShortRunMs) {
        _pauseMs = _pauseMs == 0 ? kFirstPauseMs : qMin(_pauseMs * 2, kMaxPauseMs);
        return _pauseMs;
    }
    return 0;
}

void Watchdog::run()
{
    for (;;) {
        QElapsedTimer timer;
        timer.start();
        const int ret = QProcess::execute(_playerPath, QStringList());
        qDebug() << "ret:" << ret;
        if (ret == 0)
            return;
        const int pause = nextPauseMs(ret, timer.elapsed());
        if (pause > 0)
            QThread::msleep(ulong(pause));
    }
}
