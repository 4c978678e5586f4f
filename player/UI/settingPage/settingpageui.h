#pragma once

#include "Util/tooltipstatus.h"

#include <QScopedPointer>
#include <QSharedPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace Ui {
class SettingPageUI;
}

class Player;
class MessageSingalSender;
class NetworkThread;
class PlayContorller;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QThread;
class Settings;

// The device's identity and the local options as a column of rows: the
// identifier (click to copy), store and device name, the music folder (a new
// one takes effect at the next start), the song export, the output device
// (a drop-down list) and the unbinding. GUI thread only, apart from the export
// worker it starts.
class SettingPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(SettingPageUI)

public:
    // Asks for a folder: parent, title, start folder; empty when cancelled.
    using FolderDialog = std::function<QString(QWidget *, const QString &, const QString &)>;
    using PlayerFactory = std::function<QSharedPointer<Player>()>;

    // The services must outlive the page: the settings it shows and
    // changes, the play controller (its songs for the export), the
    // notification hub and the network thread (the unbinding dialog).
    SettingPageUI(QWidget *parent, Settings &settings, PlayContorller &controller, MessageSingalSender &messages,
        NetworkThread &network);
    ~SettingPageUI() override;

    void setStoreName(const QString &name);
    void setDeviceName(const QString &name);

    // Test seams: the folder dialog (QFileDialog by default), the audio player
    // that lists the output devices (SdlSndfilePlayer by default) and the
    // export's pause after each file (100 ms).
    void setFolderDialog(FolderDialog dialog);
    void setPlayerFactory(PlayerFactory factory);
    void setExportFileDelay(int msec) { _exportFileDelay = msec; }

    // The output-device drop-down and its list.
    QMenu *outputMenu() const { return _outputMenu.data(); }
    QListWidget *outputList() const { return _outputList; }
    // The crossfade's choices (each action's data: milliseconds, 0 off).
    QMenu *crossfadeMenu() const { return _crossfadeMenu.data(); }
    // The text the crossfade row shows for a length.
    static QString crossfadeText(int msecs);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void on_btn_mac_clicked();
    void on_btn_downloadPath_clicked();
    void on_btn_clear_clicked();
    void on_btn_export_clicked();
    void on_btn_offline_clicked();

private:
    void rebuildDeviceList();
    // The crossfade's choices, the stored one checked.
    void rebuildCrossfadeMenu();
    void selectDevice(QListWidgetItem *item);
    QString askFolder(const QString &title, const QString &start);
    void message(const QString &text, ToolTipStatus::Status status);

    QScopedPointer<Ui::SettingPageUI> _ui;
    Settings *_settings;
    PlayContorller *_controller;
    MessageSingalSender &_messages;
    NetworkThread &_network;
    // The menu has no parent (it is a popup window of its own); the page owns it.
    QScopedPointer<QMenu> _outputMenu;
    QListWidget *_outputList = nullptr;
    QScopedPointer<QMenu> _crossfadeMenu;
    // Held by the export worker for its whole run.
    std::shared_ptr<std::mutex> _exportMutex;
    // The export runs on this thread, made at the first export; the page
    // asks a running export to stop and waits for it when it goes.
    QThread *_exportThread = nullptr;
    QObject *_exportContext = nullptr;
    std::shared_ptr<std::atomic<bool>> _exportCancel;
    FolderDialog _folderDialog;
    PlayerFactory _playerFactory;
    int _exportFileDelay = 100;
};
