/*
 * Fills the contact rows with translated captions and hands the address a clicked row shows as its
 * text to the desktop's URL handler.
 */
#include "contactpageui.h"
#include "ui_contactpageui.h"

#include "Settings/settings.h"

#include <QDesktopServices>
#include <QUrl>

ContactPageUI::ContactPageUI(QWidget *parent, const Settings &settings)
    : QWidget(parent)
    , _ui(new Ui::ContactPageUI)
{
    _ui->setupUi(this);
    _ui->btn_download->setTitle(tr("下载地址"));
    _ui->btn_download->setHint(tr("点击前往"));
    _ui->btn_malvero->setTitle(tr("官网地址"));
    _ui->btn_malvero->setHint(tr("点击前往"));
    _ui->pushButton_3->setTitle(tr("版权所有"));
    _ui->pushButton->setTitle(tr("联系我们"));
    // The support line answers in Chinese only.
    if (settings.getUseEnglish())
        _ui->pushButton->hide();
}

ContactPageUI::~ContactPageUI() = default;

// setupUi connects this slot by its on_object_clicked name, so renaming it cuts the click without
// a compile error.
void ContactPageUI::on_btn_download_clicked()
{
    QDesktopServices::openUrl(QUrl(_ui->btn_download->text(), QUrl::TolerantMode));
}

void ContactPageUI::on_btn_malvero_clicked()
{
    QDesktopServices::openUrl(QUrl(_ui->btn_malvero->text(), QUrl::TolerantMode));
}
