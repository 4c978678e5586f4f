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

// The updater's window: downloads the installer with its signature, runs it
// silently with the install path and shows progress and outcome.
class UpdateWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(UpdateWidget)

public:
    UpdateWidget(QString url, QString installPath, QWidget *parent = nullptr);
    // Test seam: programDir stands in for the updater's own directory (where
    // the installer is saved and Update.ini is read).
    UpdateWidget(QString url, QString installPath, QString programDir, QWidget *parent = nullptr);
    ~UpdateWidget() override;

    using ExitHandler = std::function<void(int)>;
    // Test seam: replaces QCoreApplication::exit after a successful install.
    // An empty handler restores the default.
    static void setExitHandler(ExitHandler handler);

private:
    void showProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void install(const QString &installPath, const QString &filename);
    void installFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void showDownloadFailure();

    std::unique_ptr<Ui::UpdateWidget> _ui;
    QSharedPointer<Downloader> _downloader;
    QProcess _process;
    QString _url;
    QString _installPath;
    QString _programDir;
};
