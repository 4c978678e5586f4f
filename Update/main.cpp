/*
 * Reads the download URL, the install path and the installed version from the command line and
 * opens the update window. It stops early if the URL or path is empty or the version is not a
 * dotted number. Constructing UpdateWidget already starts the work; the event loop entered at the
 * end delivers the download and installer signals that carry it on.
 */
#include "Log/updatelog.h"
#include "Manifest/updateversion.h"
#include "UpdateWidget/updatewidget.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>

int main(int argc, char *argv[])
{
    // Qt honours this attribute only when it is set before the QApplication is constructed.
    QApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication app(argc, argv);
    for (const QString &argument : QCoreApplication::arguments())
        qDebug().noquote() << UpdateLog::safe(argument);
    qInstallMessageHandler(UpdateLog::messageHandler);

    QCoreApplication::setApplicationName(QStringLiteral("Update applicaiton"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.0"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Update application"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption urlOption({ QStringLiteral("u"), QStringLiteral("url") },
        QCoreApplication::translate("main", "Set Download Url"), QCoreApplication::translate("main", "Download Url"));
    const QCommandLineOption installPathOption({ QStringLiteral("i"), QStringLiteral("installPath") },
        QCoreApplication::translate("main", "Set Install Path"), QCoreApplication::translate("main", "Install Path"));
    // "-v" is the parser's own version option, so the installed version has
    // another name.
    const QCommandLineOption currentVersionOption({ QStringLiteral("c"), QStringLiteral("currentVersion") },
        QCoreApplication::translate("main", "Set Installed Version"),
        QCoreApplication::translate("main", "Installed Version"));
    parser.addOption(urlOption);
    parser.addOption(installPathOption);
    parser.addOption(currentVersionOption);
    // process() ends the program itself for help, version and unknown options, so the code below
    // sees only a command line that parsed.
    parser.process(app);

    const QString url = parser.value(urlOption);
    const QString installPath = parser.value(installPathOption);
    qDebug().noquote() << UpdateLog::safe(url);
    // value() returns an empty string for an option that was not given, so missing and blank are
    // caught alike.
    if (url.isEmpty() || installPath.isEmpty()) {
        qWarning() << "dont set downloadUrl or installPath";
        return 0;
    }
    // Without the installed version no update can be shown to be newer: an
    // older or replayed installer would pass.
    const QString currentVersion = parser.value(currentVersionOption);
    // A missing -c fails here as empty text. "4.1" passes, "v4.1" does not.
    if (!UpdateVersion::isValid(currentVersion)) {
        qWarning().noquote() << "update refused: no installed version (-c)," << UpdateLog::safe(currentVersion);
        return 0;
    }
    UpdateWidget::Options options;
    options.url = url;
    options.installPath = installPath;
    options.installedVersion = currentVersion;
    // Declared after app and so destroyed before it: the destructor may wait for a running
    // installer and needs the application object alive.
    UpdateWidget widget(options);
    widget.show();
    return app.exec();
}
