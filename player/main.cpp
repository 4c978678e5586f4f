#include "DownloadContorller/downloadcontorller.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "UI/settingPage/downloadfoldermove.h"
#include "UI/uifonts.h"
#include "Util/util.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "singleapplication.h"
#include "testhooks.h"
#include "tonvale.h"

#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSharedMemory>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <spdlog/spdlog.h>

// The version is a build setting, so that a test build can be a newer program.
#ifndef TONVALE_VERSION_MAJOR
#define TONVALE_VERSION_MAJOR 4
#endif
#ifndef TONVALE_VERSION_MINOR
#define TONVALE_VERSION_MINOR 1
#endif
#ifndef TONVALE_VERSION_PATCH
#define TONVALE_VERSION_PATCH 4
#endif

int main(int argc, char *argv[])
{
    // Before anything reads the version.
    Settings::setVersionNumbers(TONVALE_VERSION_MAJOR, TONVALE_VERSION_MINOR, TONVALE_VERSION_PATCH);
    Util::installCrashHandler();
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);

    SingleApplication app(argc, argv);
    if (app.isRunning()) {
        const QJsonObject show { { QStringLiteral("message"), QStringLiteral("show") } };
        app.sendMessage(QString::fromUtf8(QJsonDocument(show).toJson(QJsonDocument::Compact)), 2000);
        return 0;
    }

    // The launcher announces itself with this segment; without it nobody
    // would restart the player after a crash.
    QSharedMemory launcherSegment(QStringLiteral("TonvaleLauncher"));
    if (!launcherSegment.attach(QSharedMemory::ReadWrite)) {
        const QString launcher
            = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/Tonvale_Launcher"));
        QProcess::startDetached(launcher, QStringList());
        return -1;
    }

    Util::initSpdlog(QCoreApplication::applicationDirPath() + QStringLiteral("/logs/log.txt"));
    qInstallMessageHandler(Util::outputMessage);

    // A music folder chosen in the settings moves now, before anything uses it.
    DownloadFolderMove::applyPending(*Settings::instance());

    Settings::instance();
    PlayContorller::instance();
    DownloadContorller::instance();
    WebSocketContorller::instance();
    MessageSingalSender::instance();
    qInfo() << "Tonvale start, version" << Settings::instance()->getVersion() << "pid" << app.applicationPid();
    TestHooks::apply();

    TonvaleUI::installFontSubstitutes();

    // Lives until the process ends; without the file the texts stay Chinese.
    QTranslator translator;
    Util::installEnglishTranslation(*Settings::instance(), &translator);

    QSharedPointer<Tonvale> controller = Tonvale::instance();
    controller->show();
    QObject::connect(
        &app, SIGNAL(messageReceived(const QString &)), controller.data(), SLOT(handleMessage(const QString &)));

    const int result = app.exec();
    launcherSegment.detach();
    // The controllers are process-wide objects with worker threads and
    // timers; destroying them after the application object is gone only
    // produces warnings and risks a crash that the launcher would read as a
    // failure. The exit code is all that must survive.
    qInfo() << "Tonvale exit:" << result;
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(result);
}
