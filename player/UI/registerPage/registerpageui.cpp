/*
 * Shows the device identifier and a QR code of its binding address, both redrawn by one slot at
 * construction and whenever the settings report a new identifier.
 */
#include "registerpageui.h"
#include "ui_registerpageui.h"

#include "qrpixmap.h"

#include "Settings/settings.h"

#include <QApplication>
#include <QClipboard>

RegisterPageUI::RegisterPageUI(QWidget *parent, Settings &settings)
    : QWidget(parent)
    , _ui(new Ui::RegisterPageUI)
    , _settings(&settings)
{
    _ui->setupUi(this);
    showMac(_settings->getMac());
    connect(_settings, &Settings::macChanged, this, &RegisterPageUI::showMac);
}

RegisterPageUI::~RegisterPageUI() = default;

QString RegisterPageUI::bindingUrl(const QString &mac) const
{
    // The three-argument arg() replaces all markers in one pass, so a percent sign in the address
    // or identifier is not taken for a marker. The language tag is itself a translatable text.
    return QStringLiteral("%1/webview/ravidavazad/index.html#?mac=%2&deviceType=tonvale&lang=%3")
        .arg(_settings->getHttpServer(), mac, tr("zh-CN"));
}

void RegisterPageUI::showMac(const QString &mac)
{
    _ui->label_mac->setText(mac);
    // Nearest-neighbour scaling keeps the modules sharp; the code has no
    // quiet zone of its own, the page around it is light.
    const QPixmap qr = TonvaleUI::makeQrPixmap(bindingUrl(mac));
    // A null pixmap stays null when scaled, which leaves the label without a code.
    _ui->label->setPixmap(qr.scaled(_ui->label->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

void RegisterPageUI::on_btn_copyMac_clicked()
{
    QApplication::clipboard()->setText(_ui->label_mac->text(), QClipboard::Clipboard);
}

void RegisterPageUI::on_btn_restore_clicked()
{
    emit restoreRegister();
}
