#pragma once

#include <QPixmap>
#include <QPointer>
#include <QScopedPointer>
#include <QString>
#include <QWidget>

#include <array>

namespace Ui {
class MainWindow;
}

class Application;
class PlayContorller;
class PlayPageUI;
class PlayViewModels;
class ProgressDlg;
class RegisterPageUI;
class Settings;
class SettingPageUI;
class ToolTipDlg;

// The content of the player's window: brand and connection status, the
// navigation column, the header with the store and the current task, the
// pages, and the player bar with progress and volume. It follows the play
// controller and keeps the volume setting; the application controller hosts
// it in its frameless window and handles the three sig* signals.
// GUI thread only.
class MainWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(MainWindow)

public:
    // The pages of the stacked widget, in their order there.
    enum class Page { Register, Play, Download, Setting, Contact };

    // The pages and dialogs get the services they show from services, which
    // must outlive the window.
    MainWindow(QWidget *parent, Application &services);
    ~MainWindow() override;

    // Unregistered: register page, navigation disabled, status "未注册".
    void showRegisterPage();
    // Registered: navigation enabled, the online or offline status back, and
    // the play page when the register page was showing.
    void leaveRegisterPage();
    void setStoreName(const QString &name);
    QString storeName() const { return _storeName; }
    void setDeviceName(const QString &name);
    QString deviceName() const { return _deviceName; }

    // The page shown for a navigation target, or nullptr while that page is
    // not part of the window.
    QWidget *page(Page page) const { return _pages.at(size_t(page)); }
    ToolTipDlg *toolTipDlg() const;
    ProgressDlg *progressDlg() const { return _progressDlg; }
    // The models of the play page and the task drop-down.
    PlayViewModels *playView() const { return _playView; }

public slots:
    // Push channel state: "在线" in green or "离线" in red.
    void setOnline(bool online);
    // The song position and length in seconds; 0/0 means nothing plays.
    void playProgress(int playSec, int allSec);
    // The name of the song that started.
    void playMusicChange(const QString &name);
    // The play controller changed its current task.
    void playTaskChange();
    // Items waiting for download: the badge on the download button.
    void setDownloadCount(int count);
    // Play reports waiting to be sent: a line on the download page.
    void setPendingReports(int count);

signals:
    void sigMinimize();
    void sigClose();
    void sigRestoreRegister();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void on_btn_play_clicked();
    void on_btn_down_clicked();
    void on_btn_setting_clicked();
    void on_btn_contact_clicked();
    void on_btn_min_clicked();
    void on_btn_close_clicked();
    void on_volume_valueChanged(int value);
    void on_btn_volume_clicked();

private:
    // Puts a page into the stacked widget at its place in the Page order and
    // shows its navigation button. A page added later only needs this call.
    void addPage(Page page, QWidget *widget);
    void showPage(Page page);
    void showCurrentTask(int index);
    void keepControllerTask();
    void placeOverlays();
    void showStoreName();

    QScopedPointer<Ui::MainWindow> _ui;
    Settings &_settings;
    PlayContorller &_controller;
    RegisterPageUI *_registerPage = nullptr;
    // What the play page and the task drop-down show of the play loop.
    PlayViewModels *_playView = nullptr;
    PlayPageUI *_playPage = nullptr;
    SettingPageUI *_settingPage = nullptr;
    std::array<QWidget *, 5> _pages {};
    // The tip lives in the window's parent (it floats over the whole window);
    // QPointer because that parent may delete it before this window.
    QPointer<ToolTipDlg> _toolTipDlg;
    ProgressDlg *_progressDlg = nullptr;
    int _volume = 0;
    QString _storeName;
    QString _deviceName;
    QPixmap _background;
};
