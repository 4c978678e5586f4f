#pragma once

#include <QString>
#include <QStringList>

// Hands a self-update over to the updater program: copies the updater and the
// runtime files it needs into a staging folder and starts the copy there, so
// the installer can replace everything in the program folder.
class UpdateStager final
{
public:
    // appDir: the program folder; stagingDir: where the updater is copied to
    // (the temporary folder + "/TonvaleUpdate" in the program).
    UpdateStager(const QString &appDir, const QString &stagingDir);

    // Whether an update message's version is newer than ours: dotted
    // numbers compared part by part, missing parts 0 (4.1.10 < 4.2.0,
    // 3.9.10 < 4.1.4, 4.1 == 4.1.0). A text that is not such a version is
    // never newer. The updater keeps its own copy of the rule.
    static bool isNewer(const QString &ourVersion, const QString &offeredVersion);

    // Stages the updater and starts it detached with -u url -i appDir
    // -c ourVersion (the updater refuses a manifest at or below ourVersion).
    // Returns whether the updater was started; every failure is logged.
    bool stageAndStart(const QString &url, const QString &ourVersion);

    // Only the staging part; the arguments the updater is to be started with
    // are returned in program/arguments.
    bool stage(const QString &url, const QString &ourVersion, QString *program, QStringList *arguments);

    // The updater's file name and the runtime files that must go with it on
    // this system (the full set on Windows, none when the system's own
    // libraries are used).
    static QString updaterFileName();
    static QStringList runtimeFileNames();
    // Files earlier versions staged beside the updater (its settings, such
    // as the trusted signing key), removed from the staging folder: the
    // updater reads them from the program folder.
    static QStringList staleCompanionFiles();

private:
    bool copyRuntimeFiles(const QString &folder, QStringList *remaining);

    QString _appDir;
    QString _stagingDir;
};
