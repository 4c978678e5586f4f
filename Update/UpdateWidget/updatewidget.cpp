#include "updatewidget.h"
#include "ui_updatewidget.h"

#include "Downloader/downloader.h"
#include "Signature/installersignature.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QTimer>

namespace {

UpdateWidget::ExitHandler &exitHandler()
{
    static UpdateWidget::ExitHandler handler;
    return handler;
}

} // namespace

UpdateWidget::UpdateWidget(QString url, QString installPath, QWidget *parent)
    : UpdateWidget(std::move(url), std::move(installPath), QCoreApplication::applicationDirPath(), parent)
{
}

UpdateWidget::UpdateWidget(QString url, QString installPath, QString programDir, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::UpdateWidget)
    , _url(std::move(url))
    , _installPath(std::move(installPath))
    , _programDir(std::move(programDir))
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(size());

    _downloader = QSharedPointer<Downloader>(new Downloader(_programDir, _url));
    connect(_downloader.data(), &Downloader::progress, this, &UpdateWidget::showProgress);
    const QString path = _installPath;
    connect(_downloader.data(), &Downloader::finished, this,
        [this, path](const QString &filename) { install(path, filename); });
    connect(
        &_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &UpdateWidget::installFinished);
    connect(
        &_process, &QProcess::aboutToClose, this, [this] { qDebug() << "process exit code" << _process.exitCode(); });
    connect(&_process, &QProcess::errorOccurred, this,
        [](QProcess::ProcessError error) { qWarning() << "process err:" << error; });
    _downloader->start();
}

UpdateWidget::~UpdateWidget()
{
    if (_downloader)
        _downloader->stop();
    _downloader.reset();
}

void UpdateWidget::setExitHandler(ExitHandler handler)
{
    exitHandler() = std::move(handler);
}

void UpdateWidget::showProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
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
    activateWindow();
}

void UpdateWidget::install(const QString &installPath, const QString &filename)
{
    if (filename.isEmpty()) {
        showDownloadFailure();
        return;
    }
    const QString installer = _programDir + QLatin1Char('/') + filename;
    qDebug().noquote() << installer;
    _ui->label_2->setText(tr("安装包下载完成"));

    // The installer runs with administrator rights: nothing unsigned runs.
    if (!InstallerSignature::verify(
            installer, installer + QStringLiteral(".sig"), InstallerSignature::trustedPublicKey(_programDir))) {
        qWarning().noquote() << "installer signature check failed:" << installer;
        showDownloadFailure();
        return;
    }
    // A downloaded file carries no execute permission on Linux.
    QFile::setPermissions(installer, QFile::permissions(installer) | QFile::ExeOwner | QFile::ExeUser);

    _process.start(installer, { QStringLiteral("/VERYSILENT"), QStringLiteral("/InstallPath=") + installPath },
        QIODevice::ReadWrite);
    _ui->label_2->setText(tr("开始安装"));
}

void UpdateWidget::installFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qDebug() << "exit code" << exitCode;
    // A crashed installer may report 0; it has not succeeded.
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        _ui->progressBar->setEnabled(false);
        _ui->label_2->setText(tr("安装失败，请尝试手动安装升级"));
        activateWindow();
        return;
    }
    _ui->progressBar->setValue(_ui->progressBar->maximum());
    _ui->label_2->setText(tr("安装成功"));
    QTimer::singleShot(1000, this, [] {
        if (exitHandler())
            exitHandler()(0);
        else
            QCoreApplication::exit(0);
    });
}
