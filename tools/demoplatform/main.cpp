// tonvale-demo-platform: a local stand-in for the cloud platform, so the player
// can run end to end on one machine.
#include "demoplatform.h"
#include "pushcontract.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <cstdio>

// Turns the command line into DemoPlatform::Options, starts the platform and stays in the Qt event
// loop until the application quits. Options are checked before the platform object is built, so a
// bad port or a missing state folder ends the run with code 2 and nothing started. A failed start
// returns 1; after a normal run the event loop's own code is returned.
int main(int argc, char *argv[])
{
    // Declared before the platform, so it is destroyed after it; the parser and the event loop
    // below also depend on it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tonvale-demo-platform"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local demo platform for the Tonvale player: HTTP API, device "
                                                    "gateway, demo media, admin page."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"),
        QStringLiteral("HTTP port: API, media, pages (default 8080, 0 = any)."), QStringLiteral("port"),
        QStringLiteral("8080"));
    const QCommandLineOption wsPort(QStringLiteral("ws-port"),
        QStringLiteral("Device gateway WebSocket port (default 8884, 0 = any)."), QStringLiteral("port"),
        QStringLiteral("8884"));
    const QCommandLineOption state(QStringLiteral("state"),
        QStringLiteral("State folder: generated media and bindings (required)."), QStringLiteral("folder"));
    // QStringLiteral works only on a literal, so DEMO_DEFAULT_SCENARIO must be a quoted string at
    // compile time.
    const QCommandLineOption scenario(QStringLiteral("scenario"), QStringLiteral("Scenario file (JSON)."),
        QStringLiteral("file"), QStringLiteral(DEMO_DEFAULT_SCENARIO));
    const QCommandLineOption word(QStringLiteral("token-word"),
        QStringLiteral("Word shared with the players for gateway tokens."), QStringLiteral("word"),
        QString::fromLatin1(DemoPlatform::kDefaultTokenWord));
    const QCommandLineOption publicUrl(QStringLiteral("public-url"),
        QStringLiteral("Base of the media URLs handed to players (default: "
                       "http://<host>:<http-port>)."),
        QStringLiteral("url"));
    const QCommandLineOption autoBind(QStringLiteral("auto-bind"),
        QStringLiteral("Bind an unknown device to the first store at its first task "
                       "query (not again after it was unbound during this run)."));
    const QCommandLineOption noSpeech(
        QStringLiteral("no-speech"), QStringLiteral("Announcements are chimes only, even with espeak-ng."));
    const QCommandLineOption updates(QStringLiteral("updates"),
        QStringLiteral("Folder of update packages, served at /updates/<name>; its latest.json "
                       "({\"file\":...,\"version\":...}) names the package %1 pushes offer.")
            .arg(PushContract::kUpdate),
        QStringLiteral("folder"));
    parser.addOptions({ host, httpPort, wsPort, state, scenario, word, publicUrl, autoBind, noSpeech, updates });
    // Ends the process itself for --help or an unknown option, so the code below sees only options
    // that parsed.
    parser.process(app);

    DemoPlatform::Options options;
    bool httpOk = false;
    bool wsOk = false;
    options.host = parser.value(host);
    // The flag tells a real 0 from a failed conversion: "80a" also yields 0, which would otherwise
    // pass as "any free port".
    options.httpPort = parser.value(httpPort).toInt(&httpOk);
    options.gatewayPort = parser.value(wsPort).toInt(&wsOk);
    options.stateFolder = parser.value(state);
    options.scenarioPath = parser.value(scenario);
    options.tokenWord = parser.value(word);
    options.publicUrl = parser.value(publicUrl);
    options.speech = !parser.isSet(noSpeech);
    options.autoBind = parser.isSet(autoBind);
    options.updatesFolder = parser.value(updates);
    // Both halves are needed: "abc" fails the conversion, while 70000 converts but is out of
    // range.
    if (!httpOk || !wsOk || options.httpPort < 0 || options.httpPort > 65535 || options.gatewayPort < 0
        || options.gatewayPort > 65535) {
        std::fprintf(stderr, "ports must be numbers from 0 to 65535\n");
        return 2;
    }
    // The option has no default, so leaving it out and passing an empty value both end here.
    if (options.stateFolder.isEmpty()) {
        std::fprintf(stderr, "--state <folder> is required: the demo keeps its media and bindings there\n");
        return 2;
    }
    // Only a literal address parses here, so a host name, even localhost, also gets the warning.
    // It does not stop the run.
    if (!QHostAddress(options.host).isLoopback())
        std::fprintf(
            stderr, "warning: listening on %s; the admin API has no authentication\n", qPrintable(options.host));

    DemoPlatform platform(options);
    QString error;
    if (!platform.start(&error)) {
        std::fprintf(stderr, "tonvale-demo-platform: %s\n", qPrintable(error));
        return 1;
    }
    // The URLs come from the started platform, not from the options, since port 0 leaves the
    // number open until binding.
    std::printf("Demo platform ready.\n"
                "  System/HttpServer=%s\n"
                "  System/WebSocketServer=%s\n"
                "  status page: %s/\n",
        qPrintable(platform.httpUrl()), qPrintable(platform.gatewayUrl()), qPrintable(platform.httpUrl()));
    if (!options.updatesFolder.isEmpty())
        std::printf("  update packages: %s/updates/\n", qPrintable(platform.httpUrl()));
    // Output to a pipe or file is buffered, and exec() blocks; without the flush, a script waiting
    // for the ready line could hang.
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    // Runs once the event loop has ended, while the application object still exists.
    platform.stop();
    return code;
}
