/*
 * Shows the installation's settings and turns clicks on their rows into changes. Rows are filled
 * from Settings at construction, while the store and device names are pushed in later through
 * their setters. The device and crossfade menus are rebuilt when they open, so each opening
 * reflects the devices and settings of that moment. A new music folder is only recorded here and
 * takes effect at the next start, whereas an output device goes to the settings and the play
 * controller at once. Song export runs on a worker thread that shares a mutex and a cancel flag
 * with the page; the rest runs on the GUI thread.
 */
#include "settingpageui.h"
#include "ui_settingpageui.h"

#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "Util/postto.h"
#include "Util/util.h"
#include "songexporter.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {
// Must match the 48px item height in the list's style sheet, because the popup's height is
// calculated from it.
constexpr int DeviceRowHeight = 48;
// The crossfades a store picks from; 0: gapless.
constexpr int kCrossfadeChoicesMs[] = { 0, 1000, 2000, 3000, 5000, 8000 };
} // namespace

// The export mutex and cancel flag are shared pointers because each exporter keeps them too and
// uses them from the worker thread.
SettingPageUI::SettingPageUI(QWidget *parent, Settings &settings, PlayContorller &controller,
    MessageSingalSender &messages, NetworkThread &network)
    : QWidget(parent)
    , _ui(new Ui::SettingPageUI)
    , _settings(&settings)
    , _controller(&controller)
    , _messages(messages)
    , _network(network)
    , _exportMutex(std::make_shared<std::mutex>())
    , _exportCancel(std::make_shared<std::atomic<bool>>(false))
{
    _ui->setupUi(this);
    // A pending music folder was applied at start-up (DownloadFolderMove),
    // before the controllers first used the folder.

    _ui->btn_mac->setTitle(tr("注册ID"));
    _ui->btn_mac->setHint(tr("点击复制"));
    _ui->btn_store->setTitle(tr("门店"));
    _ui->btn_device->setTitle(tr("客户端名称"));
    _ui->btn_downloadPath->setTitle(tr("歌曲存储目录"));
    _ui->btn_downloadPath->setHint(tr("点击修改"));
    _ui->btn_clear->setHint(tr("点击清理"));
    _ui->btn_output->setTitle(tr("输出设备"));
    _ui->btn_crossfade->setTitle(tr("歌曲淡入淡出"));
    _ui->btn_crossfade->setHint(tr("点击修改"));

    _ui->btn_mac->setText(_settings->getMac());
    _ui->btn_downloadPath->setText(_settings->getDownloadFilePath());
    _ui->btn_output->setText(_settings->getOutputDevice());
    connect(_settings, &Settings::macChanged, this, [this](const QString &mac) { _ui->btn_mac->setText(mac); });
    _ui->btn_clear->hide();

    // The menu has no parent and QPushButton::setMenu does not take ownership, so the page's own
    // pointer keeps it alive and frees it.
    _outputMenu.reset(new QMenu);
    _outputMenu->setAttribute(Qt::WA_TranslucentBackground);
    _outputMenu->setWindowFlags(_outputMenu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    _outputMenu->setStyleSheet(
        QStringLiteral("QMenu { background: rgba(0, 0, 0, 0.05); border: none; border-radius: 8px; }"
                       "QScrollBar:vertical { width: 8px; background: transparent; margin: 0px; }"
                       "QScrollBar::handle:vertical { background: #E5E5E5; border-radius: 4px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    auto *menuLayout = new QVBoxLayout(_outputMenu.data());
    menuLayout->setContentsMargins(3, 1, 3, 3);
    _outputList = new QListWidget(_outputMenu.data());
    _outputList->setObjectName(QStringLiteral("outputList"));
    _outputList->setFocusPolicy(Qt::NoFocus);
    _outputList->setStyleSheet(QStringLiteral("QListWidget { background: #FFFFFF; border: none; border-radius: 8px;"
                                              " padding-top: 8px; padding-bottom: 8px;"
                                              " font-family: \"Microsoft YaHei\"; font-size: 14px; color: #333333;"
                                              " outline: none; }"
                                              "QListWidget::item { height: 48px; padding-left: 16px; border: none;"
                                              " color: #333333; }"
                                              "QListWidget::item:hover { background: rgba(0, 0, 0, 0.04); }"
                                              "QListWidget::item:selected { background: rgba(0, 0, 0, 0.1); }"));
    menuLayout->addWidget(_outputList);
    // The device list is filled from eventFilter when the menu is shown; without this filter the
    // popup would stay empty.
    _outputMenu->installEventFilter(this);
    _ui->btn_output->setMenu(_outputMenu.data());
    connect(_outputList, &QListWidget::itemClicked, this, &SettingPageUI::selectDevice);

    // The crossfade: a menu of lengths bound to System/CrossfadeMs; the play
    // loop reads the setting at each song.
    _crossfadeMenu.reset(new QMenu);
    _crossfadeMenu->setObjectName(QStringLiteral("crossfadeMenu"));
    _crossfadeMenu->setStyleSheet(
        QStringLiteral("QMenu { background: #FFFFFF; border: 1px solid rgba(51, 51, 51, 0.10); border-radius: 8px;"
                       " padding: 8px 0px; font-family: \"Microsoft YaHei\"; font-size: 14px; color: #333333; }"
                       "QMenu::item { height: 40px; padding-left: 16px; padding-right: 16px; }"
                       "QMenu::item:selected { background: rgba(0, 0, 0, 0.04); }"));
    _ui->btn_crossfade->setMenu(_crossfadeMenu.data());
    connect(_crossfadeMenu.data(), &QMenu::aboutToShow, this, &SettingPageUI::rebuildCrossfadeMenu);
    // The text is read back from the settings, so the row shows the length they hold rather than
    // the one picked. The check mark follows when the menu is next opened.
    connect(_crossfadeMenu.data(), &QMenu::triggered, this, [this](QAction *action) {
        const int msecs = action->data().toInt();
        _settings->setCrossfadeMs(msecs);
        _ui->btn_crossfade->setText(crossfadeText(_settings->getCrossfadeMs()));
    });
    _ui->btn_crossfade->setText(crossfadeText(_settings->getCrossfadeMs()));
    rebuildCrossfadeMenu();

    // The defaults for the two replaceable hooks: the system's folder chooser, which returns an
    // empty string when cancelled, and a real player used to list devices.
    _folderDialog = [](QWidget *parentWidget, const QString &title, const QString &start) {
        return QFileDialog::getExistingDirectory(parentWidget, title, start, QFileDialog::ShowDirsOnly);
    };
    _playerFactory = [] { return QSharedPointer<Player>(new SdlSndfilePlayer); };
}

// Without a first export there is no thread and nothing to stop. Otherwise the order matters: the
// flag is raised first so that a running export can end early, quit ends the thread's event loop,
// and wait blocks until the thread has finished. Only then may the context object and the thread
// be deleted, since destroying a QThread that still runs aborts the program.
SettingPageUI::~SettingPageUI()
{
    if (!_exportThread)
        return;
    _exportCancel->store(true);
    _exportThread->quit();
    _exportThread->wait();
    delete _exportContext;
    delete _exportThread;
}

void SettingPageUI::setStoreName(const QString &name)
{
    _ui->btn_store->setText(name);
}

void SettingPageUI::setDeviceName(const QString &name)
{
    _ui->btn_device->setText(name);
}

void SettingPageUI::setFolderDialog(FolderDialog dialog)
{
    _folderDialog = std::move(dialog);
}

void SettingPageUI::setPlayerFactory(PlayerFactory factory)
{
    _playerFactory = std::move(factory);
}

// An empty hook gives the same answer as a cancelled dialog, an empty string, so callers have one
// case to handle.
QString SettingPageUI::askFolder(const QString &title, const QString &start)
{
    return _folderDialog ? _folderDialog(this, title, start) : QString();
}

bool SettingPageUI::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _outputMenu.data() && event->type() == QEvent::Show) {
        rebuildDeviceList();
        // One row per device plus the list's 8px padding above and below: four entries give 4 * 48
        // + 16 = 208 pixels.
        _outputMenu->setFixedSize(_ui->btn_output->width(), _outputList->count() * DeviceRowHeight + 16);
    }
    return QWidget::eventFilter(watched, event);
}

// "default" comes first even when no player can be made. The player exists only for the
// enumeration. A saved device that is not present now leaves no row selected, and the setting
// stays as it is.
void SettingPageUI::rebuildDeviceList()
{
    // Clearing and reselecting stay silent to listeners; the earlier blocking state is put back at
    // the end.
    const bool blocked = _outputList->blockSignals(true);
    _outputList->clear();
    QStringList names { QStringLiteral("default") };
    if (QSharedPointer<Player> player = _playerFactory ? _playerFactory() : nullptr)
        names << player->playbackDevices();
    const QString current = _settings->getOutputDevice();
    for (const QString &name : names) {
        auto *item = new QListWidgetItem(name, _outputList);
        item->setSizeHint(QSize(0, DeviceRowHeight));
        if (name == current)
            _outputList->setCurrentItem(item);
    }
    _outputList->blockSignals(blocked);
}

QString SettingPageUI::crossfadeText(int msecs)
{
    if (msecs <= 0)
        return tr("关闭（无缝衔接）");
    // Three significant digits without trailing zeros, with a decimal point in any interface
    // language: 1000 gives "1", 1500 gives "1.5".
    return tr("%1 秒").arg(QLocale::c().toString(msecs / 1000.0, 'g', 3));
}

void SettingPageUI::rebuildCrossfadeMenu()
{
    _crossfadeMenu->clear();
    QList<int> choices(std::begin(kCrossfadeChoicesMs), std::end(kCrossfadeChoicesMs));
    // A length set in system.ini by hand is offered too.
    const int current = _settings->getCrossfadeMs();
    // A current value of 2500 is sorted in between 2000 and 3000, so one entry is always checked.
    if (!choices.contains(current)) {
        choices << current;
        std::sort(choices.begin(), choices.end());
    }
    for (int msecs : qAsConst(choices)) {
        QAction *action = _crossfadeMenu->addAction(crossfadeText(msecs));
        action->setData(msecs);
        action->setCheckable(true);
        action->setChecked(msecs == current);
    }
}

// The setting keeps the choice, the controller applies it now. The menu is closed by hand because
// a click inside an embedded list does not trigger a menu action.
void SettingPageUI::selectDevice(QListWidgetItem *item)
{
    if (!item)
        return;
    const QString name = item->text();
    _settings->setOutputDevice(name);
    // The song playing moves to the device at the play loop's next tick.
    _controller->setOutputDevice(name);
    _ui->btn_output->setText(name);
    _outputMenu->close();
}

void SettingPageUI::message(const QString &text, ToolTipStatus::Status status)
{
    emit _messages.message(text, status);
}

void SettingPageUI::on_btn_mac_clicked()
{
    QApplication::clipboard()->setText(_ui->btn_mac->text());
    message(tr("复制成功"), ToolTipStatus::Succeed);
}

void SettingPageUI::on_btn_downloadPath_clicked()
{
    qDebug() << "on_btn_downloadPath_clicked";
    const QString current = _settings->getDownloadFilePath();
    const QString chosen = askFolder(tr("选择歌曲存储目录"), current);
    // Both paths are cleaned first, so a trailing slash does not count as a change. The row keeps
    // showing the folder still in use after a successful choice.
    if (chosen.isEmpty() || QDir::cleanPath(chosen) == QDir::cleanPath(current)) {
        message(tr("目标目录为空或者未修改目录"), ToolTipStatus::Fail);
        return;
    }
    // Moved at the next start, before anything uses the folder.
    _settings->setDownloadTempPath(chosen);
    message(tr("修改歌曲存储成功\n下次重启生效"), ToolTipStatus::Succeed);
}

void SettingPageUI::on_btn_clear_clicked()
{
    // The row is hidden; clearing the cache is done from the platform.
}

void SettingPageUI::on_btn_export_clicked()
{
    // Only a probe: the lock is given back at once, because a std::mutex must be unlocked by the
    // thread that locked it and the export runs on another.
    if (!_exportMutex->try_lock()) {
        message(tr("正在导出"), ToolTipStatus::Fail);
        return;
    }
    _exportMutex->unlock();

    const QString target = askFolder(tr("选择歌曲导出目录"), QDir::homePath() + QStringLiteral("/Desktop"));
    // Also for a cancelled dialog: the worker reports the empty folder.
    PlayContorller *controller = _controller;
    // Captures the controller pointer rather than the page, so collecting the names does not touch
    // page members from the worker thread.
    auto exporter = std::make_shared<SongExporter>(
        _exportMutex, *_settings, _messages, [controller] { return controller->resourceNames(); }, target);
    exporter->setFileDelay(_exportFileDelay);
    exporter->setCancelFlag(_exportCancel);
    // Made at the first export and reused, so exports run one after another. The context has no
    // parent because Qt refuses to move an object with a parent to another thread.
    if (!_exportThread) {
        _exportThread = new QThread;
        _exportThread->setObjectName(QStringLiteral("export"));
        _exportContext = new QObject;
        _exportContext->moveToThread(_exportThread);
        Util::prepareCrashHandler(_exportThread);
        _exportThread->start();
    }
    postTo(_exportContext, [exporter] { exporter->run(); });
}

void SettingPageUI::on_btn_offline_clicked()
{
    // The dialog floats over the whole window, beside the main window, which
    // is disabled while it is open.
    QWidget *top = window();
    QWidget *mainWindow = this;
    // Climbs to the ancestor directly below the top-level widget. Disabling the top itself would
    // disable the dialog too, as its child, so nothing is disabled when the page has no such
    // ancestor.
    while (mainWindow->parentWidget() && mainWindow->parentWidget() != top)
        mainWindow = mainWindow->parentWidget();
    const bool disableMain = top != this && mainWindow != top;

    QEventLoop loop;
    auto *dialog = new OfflineDlg(&loop, top, *_settings, _network, _messages);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (disableMain)
        mainWindow->setEnabled(false);
    dialog->move((top->width() - dialog->width()) / 2, 8);
    dialog->show();
    dialog->raise();
    // Blocks this method while events are still handled. The loop lives on the stack and the
    // dialog holds a pointer to it, so the dialog must not use it after this returns.
    loop.exec();
    if (disableMain)
        mainWindow->setEnabled(true);
}
