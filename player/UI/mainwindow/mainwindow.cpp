/*
 * Builds the pages and floating dialogs once in the constructor and then passes state on: the
 * setters and slots push names, counts, progress and connection status into labels and pages, and
 * the navigation buttons pick the page shown by the stack. The task drop-down only mirrors its
 * model: a row the user picks is put back, and a change in the model updates the labels beside it.
 * Volume goes the other way, from the slider to the settings and the play controller. The dialogs
 * are in no layout, so the event filter and the resize event place them.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "App/application.h"
#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "Settings/settings.h"
#include "UI/contactPage/contactpageui.h"
#include "UI/downloadPage/downloadpageui.h"
#include "UI/playPage/playpageui.h"
#include "UI/playPage/playviewmodels.h"
#include "UI/progressDlg/progressdlg.h"
#include "UI/registerPage/registerpageui.h"
#include "UI/settingPage/settingpageui.h"
#include "UI/toolTipDlg/tooltipdlg.h"
#include "taskcomboboxview.h"

#include <QDebug>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace {
// Each part has at least two digits: 65 seconds gives 1 and 5, shown as 01:05.
QString clockText(int seconds)
{
    // Minutes are not wrapped at 60: an hour-long file shows 62:05.
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Style sheet rules that select on a dynamic property are not evaluated again when the property
// changes; removing and reapplying the style forces that.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}
} // namespace

MainWindow::MainWindow(QWidget *parent, Application &services)
    : QWidget(parent)
    , _ui(new Ui::MainWindow)
    , _settings(services.settings())
    , _controller(services.play())
    , _background(QStringLiteral(":/Tonvale/res/background.png"))
{
    // setupUi also connects the on_ slots by name, so on_volume_valueChanged is already live when
    // the constructor sets the slider.
    _ui->setupUi(this);

    // Page buttons stay hidden until their page is part of the window.
    for (QWidget *button : { _ui->btn_play, _ui->btn_down, _ui->btn_setting, _ui->btn_contact })
        button->hide();
    _registerPage = new RegisterPageUI(this, _settings);
    addPage(Page::Register, _registerPage);
    // The play page is built on these view models and the drop-down below takes its model from
    // them, so they come first.
    _playView = new PlayViewModels(&_controller, this);
    _playPage = new PlayPageUI(*_playView, this);
    addPage(Page::Play, _playPage);
    addPage(Page::Download, new DownloadPageUI(this, *services.download().model()));
    _settingPage = new SettingPageUI(this, _settings, _controller, services.messages(), services.network());
    addPage(Page::Setting, _settingPage);
    addPage(Page::Contact, new ContactPageUI(this, _settings));
    connect(_registerPage, &RegisterPageUI::restoreRegister, this, &MainWindow::sigRestoreRegister);

    // The slider takes the stored volume as the player would report it (in
    // single precision: 0.29 shows as 29). A stored 0 leaves the slider where
    // it is, so no change is written back.
    const float storedVolume = float(_settings.getAudioVolume());
    // The slider's slot sets the volume too, but only if setValue changes the slider; this call
    // covers a slider that already stands at the stored value.
    if (storedVolume > 0.0f)
        _controller.setVolume(storedVolume);
    // In double precision 0.29 * 100 is just under 29 and int would cut it to 28, so the
    // multiplication stays in float.
    _ui->volume->setValue(int(storedVolume * 100.0f));

    _ui->progress->installEventFilter(this);
    _ui->store->installEventFilter(this);

    // With a parent, the tip becomes a sibling of this window: placeOverlays must then add the
    // window's offset, and the destructor must delete the tip itself.
    QWidget *tipParent = parentWidget() ? parentWidget() : this;
    _toolTipDlg = new ToolTipDlg(tipParent, services.messages());
    _toolTipDlg->raise();
    // An explicit hide keeps a child widget from appearing when its parent is first shown.
    _toolTipDlg->hide();
    _toolTipDlg->setMaximumWidth(width());
    _toolTipDlg->installEventFilter(this);
    _progressDlg = new ProgressDlg(this, services.messages());
    _progressDlg->raise();
    _progressDlg->hide();
    _progressDlg->setMaximumWidth(width());
    _progressDlg->installEventFilter(this);

    _ui->label_version->setText(QStringLiteral("V %1").arg(_settings.getVersion()));

    TaskComboBoxViewModel *taskModel = _playView->taskComboModel();
    _ui->comboBox_curTask->setModel(taskModel);
    _ui->comboBox_curTask->setView(new TaskComboBoxView(_ui->comboBox_curTask));
    if (taskModel)
        connect(taskModel, &TaskComboBoxViewModel::currentIndexChanged, this, &MainWindow::showCurrentTask);
    // The slot runs inside the combo box's own signal, so a picked row is put back before control
    // returns to the event loop.
    connect(_ui->comboBox_curTask, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &MainWindow::keepControllerTask, Qt::DirectConnection);
    // The connections report later changes only, so the first state is fetched by hand.
    keepControllerTask();
    showCurrentTask(taskModel ? taskModel->currentRow() : -1);

    // The task named is the one whose lists the play page shows.
    connect(_playView, &PlayViewModels::taskShown, this, &MainWindow::playTaskChange);
}

MainWindow::~MainWindow()
{
    // A tip owned by the window's parent would outlive this window. If the parent has already
    // destroyed it, the QPointer is null and the delete does nothing.
    delete _toolTipDlg.data();
}

ToolTipDlg *MainWindow::toolTipDlg() const
{
    return _toolTipDlg.data();
}

void MainWindow::addPage(Page page, QWidget *widget)
{
    // The stack index is the number of earlier pages already present, not the enum value. With
    // only Register and Play in place, Setting (3) goes to index 2; a Download page added
    // afterwards also gets 2 and so lands in front of it.
    int position = 0;
    for (size_t i = 0; i < size_t(page); ++i)
        position += _pages.at(i) ? 1 : 0;
    _ui->stackedWidget->insertWidget(position, widget);
    _pages.at(size_t(page)) = widget;

    switch (page) {
    case Page::Register:
        break;
    case Page::Play:
        _ui->btn_play->show();
        break;
    case Page::Download:
        _ui->btn_down->show();
        break;
    case Page::Setting:
        _ui->btn_setting->show();
        break;
    case Page::Contact:
        _ui->btn_contact->show();
        break;
    }
}

void MainWindow::showPage(Page page)
{
    // A page that has not been added is null; the current page then stays.
    if (QWidget *widget = _pages.at(size_t(page)))
        _ui->stackedWidget->setCurrentWidget(widget);
}

void MainWindow::showRegisterPage()
{
    _ui->scrollArea->setEnabled(false);
    showPage(Page::Register);
    // An auto-exclusive button cannot be unchecked while it is the checked one.
    _ui->btn_play->setAutoExclusive(false);
    _ui->btn_play->setChecked(false);
    _ui->btn_play->setAutoExclusive(true);
    // Only the text changes here. The label's online property keeps the last connection state,
    // which leaveRegisterPage reads to bring the status back.
    _ui->label_status->setText(tr("未注册"));
}

void MainWindow::leaveRegisterPage()
{
    // If the property was never set, the invalid QVariant reads as false and the status becomes
    // offline.
    setOnline(_ui->label_status->property("online").toBool());
    // This comes before the click below, because click does nothing on a button that is disabled
    // itself or through a parent.
    _ui->scrollArea->setEnabled(true);
    // A click both checks the button and runs its slot, where showPage alone would leave it
    // unchecked. If another page is already showing, it stays.
    if (_ui->stackedWidget->currentWidget() == _pages.at(size_t(Page::Register)))
        _ui->btn_play->click();
}

void MainWindow::setStoreName(const QString &name)
{
    // The full name is kept because showStoreName elides it anew at each resize; a text already
    // cut could not grow back.
    _storeName = name;
    _settingPage->setStoreName(name);
    _ui->store->setToolTip(name);
    showStoreName();
}

void MainWindow::showStoreName()
{
    // The name takes the room the task header leaves; a long one is elided
    // rather than pushing the header out of the window.
    _ui->store->setText(
        _ui->store->fontMetrics().elidedText(_storeName, Qt::ElideRight, _ui->store->contentsRect().width()));
}

void MainWindow::setDeviceName(const QString &name)
{
    _deviceName = name;
    _settingPage->setDeviceName(name);
}

void MainWindow::setOnline(bool online)
{
    qDebug() << "websocket online:" << online;
    _ui->label_status->setText(online ? tr("在线") : tr("离线"));
    _ui->label_status->setProperty("online", online);
    repolish(_ui->label_status);
}

void MainWindow::playProgress(int playSec, int allSec)
{
    // The maximum goes first: a position beyond the previous song's length would not be accepted
    // as it is.
    _ui->progress->setMaximum(allSec);
    _ui->progress->setValue(playSec);
    _ui->label_play->setText(clockText(playSec));
    _ui->label_all->setText(clockText(allSec));
    // 0/0 also clears the song name, so a name given to playMusicChange before such a report is
    // lost.
    if (allSec == 0 && playSec == 0) {
        _ui->progress->setEnabled(false);
        playMusicChange(QString());
    } else {
        _ui->progress->setEnabled(true);
    }
}

void MainWindow::playMusicChange(const QString &name)
{
    _ui->label_playName->setText(name);
    _ui->label_playName->setToolTip(name);
}

void MainWindow::playTaskChange()
{
    const QSharedPointer<stru_Task> task = _playView->shownTask();
    // With no task shown the pointer is null, and both label and tooltip are emptied.
    const QString name = task ? task->name : QString();
    _ui->label_playTask->setText(name);
    _ui->label_playTask->setToolTip(name);
}

void MainWindow::setDownloadCount(int count)
{
    _ui->btn_down->setCount(count);
}

void MainWindow::setPendingReports(int count)
{
    // The cast is unchecked and relies on the constructor having stored a DownloadPageUI in the
    // Download slot.
    static_cast<DownloadPageUI *>(page(Page::Download))->setPendingReports(count);
}

void MainWindow::showCurrentTask(int index)
{
    // A changed row makes the combo box emit, so keepControllerTask runs before the next line; the
    // labels below still follow the index passed in.
    _ui->comboBox_curTask->setCurrentIndex(index);
    QAbstractItemModel *model = _ui->comboBox_curTask->model();
    // An index of -1 or one past the end hides both labels, so they don't go on describing the
    // previous task.
    if (model && index >= 0 && index < model->rowCount()) {
        const QModelIndex row = model->index(index, 0);
        _ui->lb_curTaskRes->setText(tr("素材 · %1").arg(row.data(TaskComboBoxViewModel::CountRole).toInt()));
        _ui->lb_curTaskType->setText(row.data(TaskComboBoxViewModel::ModeRole).toString());
        _ui->lb_curTaskRes->show();
        _ui->lb_curTaskType->show();
    } else {
        _ui->lb_curTaskRes->hide();
        _ui->lb_curTaskType->hide();
    }
}

void MainWindow::keepControllerTask()
{
    // The list is there to look at: the selection always returns to the task
    // the play controller has chosen.
    auto *model = qobject_cast<TaskComboBoxViewModel *>(_ui->comboBox_curTask->model());
    // This slot is connected to currentIndexChanged, so setting the row unblocked would call it
    // again. The earlier blocking state is restored rather than plain false, which keeps a
    // caller's own block in force.
    const bool blocked = _ui->comboBox_curTask->blockSignals(true);
    _ui->comboBox_curTask->setCurrentIndex(model ? model->currentRow() : -1);
    _ui->comboBox_curTask->blockSignals(blocked);
}

// The on_ slots have no connect call; setupUi finds them by object and signal name. Renaming the
// button or the slot alone still compiles but leaves the button without effect.
void MainWindow::on_btn_play_clicked()
{
    showPage(Page::Play);
}

void MainWindow::on_btn_down_clicked()
{
    showPage(Page::Download);
}

void MainWindow::on_btn_setting_clicked()
{
    showPage(Page::Setting);
}

void MainWindow::on_btn_contact_clicked()
{
    showPage(Page::Contact);
}

void MainWindow::on_btn_min_clicked()
{
    emit sigMinimize();
}

void MainWindow::on_btn_close_clicked()
{
    emit sigClose();
}

void MainWindow::on_volume_valueChanged(int value)
{
    QString icon;
    // The icon changes at 1, 33 and 66: 32 still shows sound1, 33 shows sound2 and 66 shows
    // sound3.
    if (value == 0)
        icon = QStringLiteral(":/Tonvale/res/sound0.png");
    else if (value <= 32)
        icon = QStringLiteral(":/Tonvale/res/sound1.png");
    else if (value <= 65)
        icon = QStringLiteral(":/Tonvale/res/sound2.png");
    else
        icon = QStringLiteral(":/Tonvale/res/sound3.png");
    _ui->btn_volume->setIcon(QIcon(icon));

    // This also runs when on_btn_volume_clicked moves the slider, so that value is stored as well.
    // 45 on the slider becomes 0.45.
    _settings.setAudioVolume(value / 100.0);
    _controller.setVolume(value / 100.0f);
}

void MainWindow::on_btn_volume_clicked()
{
    // Swaps the slider's value with the kept one. Starting enabled at 60 with 0 kept, the first
    // click sets 0, keeps 60 and disables the slider; the second brings 60 back and enables it.
    // While it is disabled the user cannot drag it, so the kept value still fits.
    const int current = _ui->volume->value();
    _ui->volume->setValue(_volume);
    _volume = current;
    _ui->volume->setEnabled(!_ui->volume->isEnabled());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _ui->progress) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            // The play position follows the player; the user cannot move it.
            return true;
        default:
            break;
        }
    } else if (watched == _ui->store) {
        // The room for the name is known only after layout and the font only after styling, so a
        // name set earlier is elided again at both events.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Polish)
            showStoreName();
    } else if (watched == _toolTipDlg) {
        if (event->type() == QEvent::Show || event->type() == QEvent::Resize)
            placeOverlays();
    } else if (watched == _progressDlg) {
        // Showing or hiding the progress dialog changes how far down the tip has to sit.
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            placeOverlays();
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void MainWindow::placeOverlays()
{
    if (_progressDlg)
        _progressDlg->move((width() - _progressDlg->width()) / 2, 0);
    if (_toolTipDlg) {
        _toolTipDlg->setMaximumWidth(width());
        // The tip lives in the window's parent: offset by where the window
        // sits there.
        const QPoint origin = _toolTipDlg->parentWidget() == this ? QPoint() : pos();
        // Below a visible progress dialog the tip overlaps its last 8 pixels: a height of 60 puts
        // the tip at y = 52.
        const int y = (_progressDlg && _progressDlg->isVisible()) ? _progressDlg->height() - 8 : 0;
        // A 300 pixel tip over a 1000 pixel window that sits at x = 10 in the parent goes to 10 +
        // 350 = 360.
        _toolTipDlg->move(origin + QPoint((width() - _toolTipDlg->width()) / 2, y));
    }
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    // Clipping leaves the corners outside the 8 pixel radius unpainted, so what lies behind the
    // window can show there. The pixmap is drawn unscaled from the top left.
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, _background);
}
