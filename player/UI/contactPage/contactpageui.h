#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class ContactPageUI;
}

class Settings;

// Where to get the player and who makes it: the download page and website
// rows (click to open), the copyright line and the support telephone number.
// GUI thread only.
class ContactPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ContactPageUI)

public:
    // settings: the interface language, read once here.
    ContactPageUI(QWidget *parent, const Settings &settings);
    ~ContactPageUI() override;

private slots:
    void on_btn_download_clicked();
    void on_btn_malvero_clicked();

private:
    QScopedPointer<Ui::ContactPageUI> _ui;
};
