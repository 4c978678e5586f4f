/*
 * Takes one update from download to final message, driven by signals on the event loop. The
 * constructor fixes the trust data, makes the work folder and starts the Downloader, whose
 * finished signal leads to install(). That method keeps the current programs, writes the pending
 * record and starts the installer without waiting for it. The end of the process arrives in
 * installFinished(), which reports success and then exits, or rolls back. The installer runs from
 * the work folder, so _workDir has to live until the process is over.
 */
#include "updatewidget.h"
#include "ui_updatewidget.h"

#include "Downloader/downloader.h"
#include "Install/updatebookkeeping.h"
#include "Log/updatelog.h"
#include "Log/updateruntime.h"
#include "Manifest/updatemanifest.h"
#include "Signature/installersignature.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// A function-local static is built on first use, and setExitHandler() and installFinished() reach
// the same instance through this reference.
UpdateWidget::ExitHandler &exitHandler()
{
    static UpdateWidget::ExitHandler handler;
    return handler;
}

} // namespace

UpdateWidget::UpdateWidget(const Options &options, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::UpdateWidget)
    , _options(options)
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(size());

    // QProcess does not emit finished() for a program that could not be started. Both signals are
    // therefore needed: with this one alone, such a failure would restore nothing and show no
    // message.
    connect(
        &_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &UpdateWidget::installFinished);
    connect(
        &_process, &QProcess::aboutToClose, this, [this] { qDebug() << "process exit code" << _process.exitCode(); });
    connect(&_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        qWarning() << "process err:" << error;
        // A crash also ends in finished(); only a start that never happened
        // is handled here.
        if (error == QProcess::FailedToStart) {
            rollBack();
            showInstallFailure();
        }
    });

    // Everything the download is checked against is fixed now, before a
    // byte arrives: nothing downloaded can change the trusted key.
    Downloader::Trust trust;
    trust.publicKey = InstallerSignature::trustedPublicKey(_options.installPath);
    trust.installedVersion = _options.installedVersion;
    trust.failedVersions = UpdateManifest::failedVersions(_options.installPath);

    // A fresh folder only this account can write (0700), named by us, not by
    // the URL: no download can land beside the updater or its settings, and
    // nobody can swap the installer between its check and its start.
    QString error;
    const QString runtime = _options.runtimeFolder.isEmpty() ? UpdateRuntime::path(&error) : _options.runtimeFolder;
    // With an empty runtime path _workDir stays null. That case and a folder that could not be
    // created both end in the refusal below.
    if (!runtime.isEmpty())
        _workDir = std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/update-XXXXXX"));
    if (!_workDir || !_workDir->isValid()) {
        qWarning().noquote() << "update refused: no private folder to download into:" << error;
        _workDir.reset();
        // Deferred until the event loop runs, because the caller shows the window only after this
        // constructor returns and the failure path activates it.
        QTimer::singleShot(0, this, &UpdateWidget::showDownloadFailure);
        return;
    }

    _downloader = QSharedPointer<Downloader>(new Downloader(_workDir->path(), _options.url, trust));
    // Both connections are made before start(), so no early signal is missed.
    connect(_downloader.data(), &Downloader::progress, this, &UpdateWidget::showProgress);
    connect(_downloader.data(), &Downloader::finished, this, &UpdateWidget::install);
    _downloader->start();
}

UpdateWidget::~UpdateWidget()
{
    if (_downloader)
        _downloader->stop();
    _downloader.reset();
    // Killing the installer midway would leave old and new files mixed.
    if (_process.state() != QProcess::NotRunning) {
        qInfo() << "waiting for the installer to end";
        // -1 waits without a time limit. finished() is emitted from inside this wait, so
        // installFinished() still runs here while the members are alive, and a failed install is
        // rolled back even as the window goes away.
        _process.waitForFinished(-1);
    }
}

void UpdateWidget::setExitHandler(ExitHandler handler)
{
    exitHandler() = std::move(handler);
}

void UpdateWidget::closeEvent(QCloseEvent *event)
{
    if (_process.state() != QProcess::NotRunning) {
        qWarning() << "close ignored: the installer is running";
        event->ignore();
        return;
    }
    event->accept();
}

void UpdateWidget::showProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    // Without a positive total there is no ratio to show, and the division below needs one. With a
    // bar maximum of 100, 50 of 200 bytes gives 100 * 45 / 200 = 22.5, cut to 22.
    if (bytesTotal <= 0)
        return;
    // The download fills 90 % of the bar; a successful install fills the rest.
    _ui->progressBar->setValue(
        static_cast<int>(_ui->progressBar->maximum() * (bytesReceived * 0.9) / static_cast<double>(bytesTotal)));
    _ui->label_2->setText(tr("下载升级包(%1MB/%2MB)...")
                              .arg(bytesReceived / 1024.0 / 1024.0, 0, 'f', 2)
                              .arg(bytesTotal / 1024.0 / 1024.0, 0, 'f', 2));
}

void UpdateWidget::showDownloadFailure()
{
    qWarning() << "Download failed";
    _ui->progressBar->setEnabled(false);
    _ui->label_2->setText(tr("安装包下载失败，请尝试手动安装升级"));
    _downloader.reset();
    // Nothing that failed a check stays on disk.
    _workDir.reset();
    activateWindow();
}

void UpdateWidget::showInstallFailure()
{
    _ui->progressBar->setEnabled(false);
    _ui->label_2->setText(tr("安装失败，请尝试手动安装升级"));
    activateWindow();
}

void UpdateWidget::install(const QString &filename, const QString &version)
{
    // An empty name is treated as a failed download.
    if (filename.isEmpty() || !_workDir) {
        showDownloadFailure();
        return;
    }
    const QString installer = _workDir->path() + QLatin1Char('/') + filename;
    qDebug().noquote() << installer;
    _ui->label_2->setText(tr("安装包下载完成"));

    UpdateBookkeeping bookkeeping(_options.installPath, _options.installPath);
    QString why;
    // The order matters: by the time the pending record is written, the copies it relies on exist.
    // If keepPrevious() fails, the short circuit skips writePending(), and the installer starts
    // only after both succeed.
    if (!bookkeeping.keepPrevious(&why) || !bookkeeping.writePending(_options.installedVersion, version, &why)) {
        qWarning().noquote() << "update refused: the programs cannot be kept for a rollback:" << why;
        QString ignored;
        // Runs even when writePending() was the step that failed. Its message is dropped because
        // the cause of the refusal is already logged.
        bookkeeping.removePending(&ignored);
        _workDir.reset();
        showInstallFailure();
        return;
    }
    qInfo().noquote() << "previous programs kept, installing version" << version;

    // start() returns without waiting for the installer; the result comes through the signals
    // connected in the constructor. The arguments go as a list, so an install path with spaces
    // remains one argument.
    _process.start(installer, { QStringLiteral("/VERYSILENT"), QStringLiteral("/InstallPath=") + _options.installPath },
        QIODevice::ReadWrite);
    _ui->label_2->setText(tr("开始安装"));
}

// Reached from both failure routes: a start that never happened, and an end by crash or non-zero
// exit code. The process is no longer running in either case, so the installer's folder can be
// removed too.
void UpdateWidget::rollBack()
{
    UpdateBookkeeping bookkeeping(_options.installPath, _options.installPath);
    QString why;
    if (bookkeeping.restorePrevious(&why))
        qWarning() << "installer failed, the previous programs are restored";
    else
        qWarning().noquote() << "installer failed, restoring the previous programs failed:" << why;
    if (!bookkeeping.removePending(&why))
        qWarning().noquote() << why;
    _workDir.reset();
}

void UpdateWidget::installFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qDebug() << "exit code" << exitCode;
    // A crashed installer may report 0; it has not succeeded.
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        rollBack();
        showInstallFailure();
        return;
    }
    // The pending record is left in place on success; in this class only a refused install() and
    // rollBack() remove it.
    _workDir.reset();
    _ui->progressBar->setValue(_ui->progressBar->maximum());
    _ui->label_2->setText(tr("安装成功"));
    // The delay leaves the success text readable for a second. With this as context, the timer is
    // dropped if the window is destroyed first.
    QTimer::singleShot(1000, this, [] {
        if (exitHandler())
            exitHandler()(0);
        else
            QCoreApplication::exit(0);
    });
}
