#include "runtimefolder.h"
#include "watchdog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QThread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Locks, the segment's key and the player's exit record live where no
    // other account can plant one of them.
    QString error;
    const QString runtimeFolder = LauncherRuntime::path(&error);
    if (runtimeFolder.isEmpty()) {
        qWarning().noquote() << "no private run-time folder, cannot watch the player:" << error;
        return 1;
    }

#ifdef Q_OS_WIN
    const QString playerName = QStringLiteral("/Tonvale.exe");
#else
    const QString playerName = QStringLiteral("/Tonvale");
#endif
    const QString player = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + playerName);
    qDebug() << player;

    // The watchdog makes the segment that tells the player a launcher runs.
    // The segment outlives a killed launcher (System V on Linux); the lock
    // is what the kernel takes away with this process.
    Watchdog watchdog(player, QCoreApplication::applicationDirPath(), runtimeFolder);
    watchdog.guard();

    QThread::sleep(2);
    watchdog.run();
    return 0;
}
