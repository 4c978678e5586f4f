#pragma once

#include <QString>
#include <QtGlobal>

class QPixmap;
class QTranslator;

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

    // The QR code of text (taken in the local 8-bit encoding), error
    // correction HIGH, one pixel per module and no quiet zone: the caller
    // places it on a light background and scales it with nearest-neighbour
    // sampling so that the modules stay sharp.
    static QPixmap makeQrPixmap(const QString &text);

    // Loads the embedded English texts into translator and installs it when
    // useEnglish is set (the device store's choice); returns whether it was
    // installed.
    static bool installEnglishTranslation(bool useEnglish, QTranslator *translator);
};
