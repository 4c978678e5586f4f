#include "watchdog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QSharedMemory>
#include <QThread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Its existence tells the player that a launcher is running.
    QSharedMemory segment(QStringLiteral("TonvaleLauncher"));
    if (!segment.attach(QSharedMemory::ReadWrite))
        segment.create(1, QSharedMemory::ReadWrite);

#ifdef Q_OS_WIN
    const QString playerName = QStringLiteral("/Tonvale.exe");
#else
    const QString playerName = QStringLiteral("/Tonvale");
#endif
    const QString player = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + playerName);
    qDebug() << player;

    // The segment outlives a killed launcher (System V on Linux); the lock
    // is what the kernel takes away with this process.
    Watchdog watchdog(player, QCoreApplication::applicationDirPath());
    watchdog.guard();

    QThread::sleep(2);
    watchdog.run();

    segment.detach();
    return 0;
}
