#pragma once

#include <QString>
#include <QtGlobal>

class QTranslator;
class Settings;

// Process-wide helpers: logging set-up, the Qt message handler and the crash
// handler.
class Util final
{
public:
    Util() = delete;

    // Cleans the log folder, then creates the logger "multi_sink" (colour
    // console + rotating file). Call once, before any other thread exists.
    static void initSpdlog(const QString &logFilePath);

    // Qt message handler: every qDebug/qInfo/qWarning line goes to the logger.
    static void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Installs the handler that writes "crash.dmp" into the working directory
    // when the process crashes, then lets the process end.
    static void installCrashHandler();

    // Copies the tree below source into destination, replacing files of the
    // same name; a destination inside the source is not copied into itself.
    static bool copyDir(const QString &source, const QString &destination);
    // Deletes every file below folder; the folders themselves stay. True when
    // all files are gone or the folder does not exist.
    static bool removeDir(const QString &folder);
    // Deletes the files directly in folder whose creation, read and
    // modification times all lie more than days days back.
    static void removeExpiredFile(const QString &folder, int days);

    // Loads the embedded English texts into translator and installs it when
    // the device store asks for English; returns whether it was installed.
    static bool installEnglishTranslation(const Settings &settings, QTranslator *translator);
};
