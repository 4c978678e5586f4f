#pragma once

#include <QProcess>
#include <QSharedPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class UpdateWidget;
}
class Downloader;
class QTemporaryDir;

// The updater's window: downloads the signed manifest and the installer into
// a private work folder, keeps the current programs for a rollback, runs the
// installer silently with the install path and shows progress and outcome.
//
// A running installer is never ended from here: closing the window is
// ignored while it runs, and destroying the window waits for it, so the
// program folder is never left half old, half new.
class UpdateWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(UpdateWidget)

public:
    struct Options
    {
        QString url;
        // The program folder the updater was staged from: the installer's
        // target, where the trusted key setting (Update.ini) is read and,
        // for these program-folder installs, the state folder of the
        // rollback bookkeeping.
        QString installPath;
        // The installed version, passed by the player; a manifest must name
        // a newer one.
        QString installedVersion;
        // Test seam: the private folder the work folder is made in; empty
        // for this account's run-time folder.
        QString runtimeFolder;
    };

    explicit UpdateWidget(const Options &options, QWidget *parent = nullptr);
    ~UpdateWidget() override;

    using ExitHandler = std::function<void(int)>;
    // Test seam: replaces QCoreApplication::exit after a successful install.
    // An empty handler restores the default.
    static void setExitHandler(ExitHandler handler);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void install(const QString &filename, const QString &version);
    void installFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // The installer failed or never ran: the kept programs go back at once.
    void rollBack();
    void showDownloadFailure();
    void showInstallFailure();

    std::unique_ptr<Ui::UpdateWidget> _ui;
    Options _options;
    std::unique_ptr<QTemporaryDir> _workDir;
    QSharedPointer<Downloader> _downloader;
    QProcess _process;
};
