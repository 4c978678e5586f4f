#pragma once

#include <initializer_list>

#include <QSet>
#include <QString>
#include <QtGlobal>

#include <string>

class QThread;
class QTranslator;

// Process-wide helpers: logging set-up, the Qt message handler and the crash
// handler.
class Util final
{
public:
    Util() = delete;

    // Cleans the log folder, then creates the logger "multi_sink" (colour
    // console + rotating file). A log file that cannot be opened (a folder or
    // file another account made and this one cannot write) never stops the
    // player: it then logs to stderr and the system log (the journal) and
    // says so in a warning. Call once, before any other thread exists.
    static void initSpdlog(const QString &logFilePath);

    // Makes the files and folders this process creates from now on writable
    // for the group as well (umask without group bits), so that every store
    // account of the shared state folder's group can go on using what one of
    // them made. Nothing on Windows, where the folder's ACL decides. State
    // made earlier with a private umask (or by a version before this one) is
    // handed to the group as the player opens it: DurableSync::Folder gives
    // the folder's group read and write to each file and folder of this
    // account it opens in a group folder, through the descriptor (never a
    // name, never through a link); files of other accounts stay as they are.
    static void shareNewFilesWithGroup();

    // Qt message handler: every qDebug/qInfo/qWarning line goes to the logger.
    static void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Installs the handler that writes a crash report when the process
    // crashes, then lets the process end; the first step of the player.
    static void installCrashHandler();
    // Opens the crash report "crash.dmp" in folder (the state folder's logs
    // folder), before any crash: the reports of earlier crashes move on to
    // crash-1.dmp ... crash-4.dmp, the oldest of five goes. Until then a
    // crash leaves no report. False (and a warning) when it cannot be made.
    static bool openCrashReport(const QString &folder);
    // At the orderly end of the process: an empty report file goes.
    static void releaseCrashReport();
    // Makes the crash handler able to run on thread (its own signal stack,
    // for a stack overflow there): call before thread->start(). Threads
    // started by libraries (SDL's audio thread) have none; a stack overflow
    // there ends the process without a report.
    static void prepareCrashHandler(QThread *thread);

    // Copies the tree below source into destination, replacing files of the
    // same name; a destination inside the source is not copied into itself.
    static bool copyDir(const QString &source, const QString &destination);
    // Deletes every file below folder; the folders themselves stay. True when
    // all files are gone or the folder does not exist.
    static bool removeDir(const QString &folder);
    // Whether name is one the player gives a resource's file: the resource
    // id in decimal exactly as QString::number writes it ("5001", "-4242"),
    // nothing else. The music folder may be one staff chose and share with
    // their own files; only files so named are ours to delete. *id gets the
    // id when given and the name is one.
    static bool isResourceFileName(const QString &name, int *id = nullptr);
    // Deletes the resource files (isResourceFileName) directly in folder
    // whose modification and status-change times both lie more than days
    // whole days before Clock::now(), except those of the ids in keep.
    // Other files, sub-folders and symbolic links stay. The last-read time
    // does not count (many systems never update it), nor does the creation
    // time. An empty or missing folder deletes nothing (an empty path would
    // name the working directory). Each file deleted is logged with its size
    // and age, so a store's log tells where its disk space went.
    static void removeExpiredFile(const QString &folder, int days, const QSet<int> &keep);
    // Deletes every resource file (isResourceFileName) directly in folder;
    // other files, sub-folders and links stay, and so does the folder. True
    // when all of them are gone; an empty or missing folder deletes nothing
    // and gives true.
    static bool removeResourceFiles(const QString &folder);

    // Removes the lock file QSettings keeps beside settingsFile when it names
    // no process: an empty or cut-off lock is what a power loss leaves while
    // it is written, and QSettings would wait until it is 30 s old at every
    // write. A whole lock is left to QSettings, which breaks it at once when
    // its process is gone. Call before the file is opened.
    static void removeTornLockFile(const QString &settingsFile);

    // What comes from the network is bounded before it is parsed, and
    // neither it nor the device's credential reaches the log as it is.

    // Deepest nesting of arrays and objects a JSON text from the platform may
    // have. Real documents nest fewer than ten levels; the JSON library
    // recurses per level when it writes a document out, so a text nested a
    // hundred thousand deep would end the process.
    static constexpr int kMaxJsonDepth = 64;
    // The nesting depth of a JSON text: '[' and '{' outside strings open a
    // level, ']' and '}' close one. Counting stops above stopAbove (the
    // result is then stopAbove + 1), so a hostile text costs one pass at
    // most. Not a validator: the parser still rejects broken texts.
    static int jsonDepth(const char *data, size_t size, int stopAbove = kMaxJsonDepth);
    // Whether the text nests at most kMaxJsonDepth levels.
    static bool jsonDepthAllowed(const std::string &text);
    static bool jsonDepthAllowed(const QByteArray &text);
    // The most resources a task document may name.
    static constexpr int kMaxTaskResources = 10000;
    // The most bytes an answer of the platform may have; a longer one is cut
    // off as it arrives and the request counts as failed. The largest answer
    // the resource bound admits is a task document of kMaxTaskResources
    // entries of a few hundred bytes each (an id, a name, a signed media
    // link, a duration), under 5 MB: 1 KiB per entry and 1 MiB for the tasks
    // and store data around them leave room to spare (about 10.8 MiB). The
    // other answers are a few hundred bytes.
    static constexpr qint64 kMaxAnswerBytes = qint64(kMaxTaskResources) * 1024 + 1024 * 1024;
    // How many values the arrays under any of the keys names hold in a JSON
    // text, counted in one pass without building the document: a text naming
    // a hundred thousand resources takes over a hundred MB as a document, and
    // the allocator keeps that memory. A broken text counts what came before
    // the fault.
    static size_t jsonArrayValues(const char *data, size_t size, std::initializer_list<const char *> names);

    // An identifier as it may appear in a log: its first 6 characters, then
    // "****" (enough to tell devices apart, not enough to act as one). A
    // text of 6 characters or fewer is masked whole.
    static QString maskId(const QString &id);
    // text with every occurrence of id replaced by maskId(id); an empty id
    // changes nothing. For URLs and request bodies that carry the identifier.
    static QString maskIdIn(const QString &text, const QString &id);

    // Characters of network text a log line shows at most.
    static constexpr int kLogTextLimit = 1000;
    // Network text made safe for one log line: control characters (and the
    // Unicode line and paragraph separators) escaped as \n, \r, \t or
    // \xNN / \uNNNN, so that no text can start a line of its own; cut after
    // limit characters with "...(N bytes)" naming the full size.
    static QString logSafe(const QString &text, int limit = kLogTextLimit);
    // The same for UTF-8 bytes; only the start of a long text is decoded.
    static QString logSafe(const std::string &utf8, int limit = kLogTextLimit);
    static QString logSafe(const QByteArray &utf8, int limit = kLogTextLimit);

    // Loads the embedded English texts into translator and installs it when
    // useEnglish is set (the device store's choice); returns whether it was
    // installed.
    static bool installEnglishTranslation(bool useEnglish, QTranslator *translator);
};
