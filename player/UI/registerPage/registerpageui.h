#pragma once

#include <QScopedPointer>
#include <QString>
#include <QWidget>

namespace Ui {
class RegisterPageUI;
}

class Settings;

// Shown while the platform does not know this device: the QR code of the
// platform's binding page for this device, the device identifier with a copy
// button, and a button to check the registration again.
class RegisterPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(RegisterPageUI)

public:
    // settings (identifier, server address) must outlive the page.
    RegisterPageUI(QWidget *parent, Settings &settings);
    ~RegisterPageUI() override;

    // The binding page address for a device identifier, in the user
    // interface's language.
    QString bindingUrl(const QString &mac) const;

signals:
    // The user says the binding is done; the registration is queried again.
    void restoreRegister();

private slots:
    void on_btn_copyMac_clicked();
    void on_btn_restore_clicked();
    // Shows a (new) identifier and its QR code together.
    void showMac(const QString &mac);

private:
    QScopedPointer<Ui::RegisterPageUI> _ui;
    Settings *_settings;
};
