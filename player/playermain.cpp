#include "playermain.h"

#include "App/application.h"
#include "Settings/settings.h"
#include "UI/uifonts.h"
#include "Util/launchersegment.h"
#include "Util/stopsignals.h"
#include "Util/util.h"
#include "launchercontract.h"
#include "launcherwatch.h"
#include "singleapplication.h"
#include "tonvale.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTranslator>

#include <cstdio>
#include <spdlog/spdlog.h>

namespace {
// The services and the window, from creation to the end of the event loop.
int runServices(SingleApplication &app, const PlayerExtensions &extensions, LauncherWatch &launcher,
    LauncherSegment &launcherSegment)
{
    Application::Options options;
    if (extensions.adjustOptions)
        extensions.adjustOptions(options);
    Application services(options);
    qInfo() << "Tonvale start, version" << services.settings().getVersion() << "pid" << app.applicationPid();

    // Tell the launcher who runs, and from now on that the GUI thread turns.
    launcherSegment.claim(app.applicationPid(), services.settings().getVersion());
    if (!launcherSegment.canBeat())
        qInfo() << "the launcher's segment has no room for a heartbeat";
    QObject::connect(&services, &Application::startedWell, &launcher, &LauncherWatch::setHealthy);
    // Should the launcher die (the OOM killer, kill -9), a new one adopts
    // this player.
    launcher.watch(&launcherSegment);
    QObject::connect(&launcher, &LauncherWatch::programReplaced, &app,
        [] { QCoreApplication::exit(LauncherContract::kExitProgramReplaced); });

    TonvaleUI::installFontSubstitutes();
    // Without the file the texts stay Chinese.
    QTranslator translator;
    Util::installEnglishTranslation(services.settings().getUseEnglish(), &translator);

    QSharedPointer<Tonvale> window = Tonvale::create(services);
    window->show();
    QObject::connect(&app, &SingleApplication::messageReceived, window.data(), &Tonvale::handleMessage);
    if (extensions.attach)
        extensions.attach(app, *window);

    // A request to stop (a shut-down, kill) leaves the event loop like the
    // tray's exit does, so that everything winds down in order.
    StopSignals stopSignals([](int exitCode) { QCoreApplication::exit(exitCode); });

    services.start();
    const int result = app.exec();
    // The window goes before the services it shows.
    window.reset();
    QCoreApplication::removeTranslator(&translator);
    return result;
}
} // namespace

int runPlayer(int argc, char *argv[], const PlayerExtensions &extensions)
{
    Util::installCrashHandler();
    // However the start-up ends, an untouched report file does not stay.
    struct CrashReportRelease
    {
        ~CrashReportRelease() { Util::releaseCrashReport(); }
    } crashReportRelease;
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);

    // Files and folders the player makes in the shared state folder stay
    // writable for the next store account that runs it.
    Util::shareNewFilesWithGroup();

    SingleApplication app(argc, argv);
    if (!app.hasRuntimeFolder()) {
        std::fprintf(stderr, "Tonvale: no private run-time folder: %s\n", qPrintable(app.runtimeError()));
        return LauncherContract::kExitNoRuntimeFolder;
    }
    if (app.isRunning()) {
        const QJsonObject show { { QStringLiteral("message"), QStringLiteral("show") } };
        app.sendMessage(QString::fromUtf8(QJsonDocument(show).toJson(QJsonDocument::Compact)), 2000);
        return LauncherContract::kExitAnotherInstance;
    }

    // The launcher announces itself with this segment; without it nobody
    // would restart the player after a crash. The segment can outlive a
    // killed launcher, so only a launcher that still holds its lock counts.
    // Its key file is in the private run-time folder, so that another
    // account can neither make nor hold a segment of that name.
    LauncherWatch launcher(app.runtimeFolder(), app.instanceKey());
    LauncherSegment launcherSegment;
    if (!launcherSegment.attach(LauncherWatch::segmentKey(app.runtimeFolder())) || !launcher.launcherAlive()) {
        launcher.startLauncher();
        return -1;
    }

    // The log and the crash reports go into the state folder's logs folder
    // (never the program folder, which no store account can write). Only
    // now, as the one instance: a second one would move the running one's
    // report aside.
    const QString logs = Application::stateFolderOf(QCoreApplication::applicationDirPath()) + QStringLiteral("/logs");
    Util::initSpdlog(logs + QStringLiteral("/log.txt"));
    qInstallMessageHandler(Util::outputMessage);
    Util::openCrashReport(logs);

    const int result = runServices(app, extensions, launcher, launcherSegment);
    launcherSegment.detach();
    qInfo() << "Tonvale exit:" << result;
    launcher.recordExit(result);
    qInstallMessageHandler(nullptr);
    spdlog::shutdown();
    std::fflush(nullptr);
    return result;
}
