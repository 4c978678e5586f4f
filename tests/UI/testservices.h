#pragma once

#include "App/application.h"

#include <QSettings>
#include <QTemporaryDir>
#include <memory>

// The player's services, to hand to the windows and pages under test, in a
// temporary program folder whose settings keep the
// platform on this machine (a port nobody listens on). They are never
// started, so nothing is asked of anybody. The device store is the one
// TONVALE_DEVICE_STORE names, or one in the folder when it names none.
class TestServices final
{
public:
    TestServices()
    {
        if (qEnvironmentVariableIsEmpty("TONVALE_DEVICE_STORE"))
            qputenv("TONVALE_DEVICE_STORE", _dir.filePath(QStringLiteral("device.ini")).toLocal8Bit());
        {
            QSettings ini(_dir.filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
            ini.setValue(QStringLiteral("System/HttpServer"), QStringLiteral("http://127.0.0.1:9"));
            ini.setValue(QStringLiteral("System/WebSocketServer"), QStringLiteral("ws://127.0.0.1:9"));
            ini.setValue(QStringLiteral("System/DownloadFilePath"), _dir.filePath(QStringLiteral("music")));
        }
        Application::Options options;
        options.programDir = _dir.path();
        _app = std::make_unique<Application>(options);
    }

    Application &app() const { return *_app; }
    QString programDir() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<Application> _app;
};
