// Screenshots of the player's window with sample data, for looking at the
// layout, the images and the fonts without a platform: the register page, the
// play page with a task playing (insert list closed and open), a
// notification, the current-task drop-down, the download, settings and
// contact pages, the output-device list and the unbind dialog. Run under Xvfb:
//   xvfb-run -a tonvale-screenshots <output folder> [--english]

#include "App/application.h"
#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "PlayContorller/Player/player.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "UI/mainwindow/mainwindow.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "UI/settingPage/settingpageui.h"
#include "UI/uifonts.h"
#include "UI/widgets/framelesswidget.h"
#include "Util/clock.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

namespace {

void settle(int msec)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < msec) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

QSharedPointer<stru_Resources> song(int id, const QString &name, int duration)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->name = name;
    resource->duration = duration;
    resource->url = QStringLiteral("http://127.0.0.1/media/%1.mp3").arg(id);
    return resource;
}

QSharedPointer<stru_Task> task(int id, const QString &name, const QString &start, const QString &end, bool random)
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->name = name;
    t->isRandom = random;
    t->weekdays = QVector<bool>(7, true);
    t->startDate = QDate(2026, 1, 1);
    t->endDate = QDate(2026, 12, 31);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = TaskTimeSlot::parseStart(start);
    slot->end = TaskTimeSlot::parseEnd(end);
    t->timeSlots << slot;
    return t;
}

QList<QSharedPointer<stru_Task>> sampleTasks()
{
    auto morning = task(1, QStringLiteral("早间轻音乐"), QStringLiteral("09:00"), QStringLiteral("12:00"), false);
    const QStringList names { QStringLiteral("清晨的第一缕阳光"), QStringLiteral("Morning Coffee (Acoustic Version)"),
        QStringLiteral("城市漫步"), QStringLiteral("夏日微风"), QStringLiteral("Blue Bossa"),
        QStringLiteral("一首名字非常非常长的轻音乐作品用于检查省略号与标签的位置"), QStringLiteral("雨后的街角"),
        QStringLiteral("Sunday Market"), QStringLiteral("慢慢"), QStringLiteral("Golden Hour") };
    const int durations[] = { 187, 242, 215, 0, 301, 3725, 198, 176, 224, 263 };
    for (int i = 0; i < names.size(); ++i)
        morning->resources << song(100 + i, names.at(i), durations[i]);
    morning->isLoop = true;
    morning->loopCycle = 3;
    morning->loopPlayNumber = 1;
    morning->loopPlayWay = 1;
    morning->loopResources << song(201, QStringLiteral("会员日促销广播"), 32)
                           << song(202, QStringLiteral("新品上市提示"), 18)
                           << song(203, QStringLiteral("营业时间提醒"), 25);

    auto noon = task(2, QStringLiteral("午间流行"), QStringLiteral("12:00"), QStringLiteral("18:00"), true);
    for (int i = 0; i < 24; ++i)
        noon->resources << song(300 + i, QStringLiteral("流行歌曲 %1").arg(i + 1), 200 + i);
    auto evening = task(3, QStringLiteral("晚间爵士"), QStringLiteral("18:00"), QStringLiteral("23:59"), false);
    for (int i = 0; i < 6; ++i)
        evening->resources << song(400 + i, QStringLiteral("Jazz Night %1").arg(i + 1), 240);
    evening->loopResources << song(203, QStringLiteral("营业时间提醒"), 25);
    return { morning, noon, evening };
}

// Runs processEvents until done() holds or limit ms have passed.
bool settleUntil(const std::function<bool()> &done, int limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit)
            return false;
        settle(20);
    }
    return true;
}

// The songs the play loop has started so far, and how many of the first ones
// end at once: the song after them plays on. The real loop then shows the
// playlist at the row the screenshot wants.
std::atomic<int> g_songsStarted { 0 };

// Plays nothing and lists one output device.
class SamplePlayer final : public Player
{
public:
    ~SamplePlayer() override;
    bool open(const QString &, QString &) override
    {
        _duration = 240.0f;
        return true;
    }
    bool play() override;
    bool stop() override { return true; }
    bool isPlaying() override;
    QStringList playbackDevices() override { return { QStringLiteral("扬声器 (Realtek High Definition Audio)") }; }

    // The first count songs end at once; those of them playing now end now,
    // as an output would tell it.
    static void setSongsEndingAtOnce(int count);

private:
    static std::mutex s_mutex;
    static int s_endingAtOnce;
    static QList<SamplePlayer *> s_playing;
    int _song = -1;
};

std::mutex SamplePlayer::s_mutex;
int SamplePlayer::s_endingAtOnce = 0;
QList<SamplePlayer *> SamplePlayer::s_playing;

SamplePlayer::~SamplePlayer()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_playing.removeAll(this);
}

bool SamplePlayer::play()
{
    _song = g_songsStarted++;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (_song >= s_endingAtOnce) {
            s_playing << this;
            return true;
        }
    }
    tell(PlayerEvent::Ended);
    return true;
}

bool SamplePlayer::isPlaying()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_playing.contains(this);
}

void SamplePlayer::setSongsEndingAtOnce(int count)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_endingAtOnce = count;
    for (SamplePlayer *player : QList<SamplePlayer *>(s_playing)) {
        if (player->_song < count) {
            s_playing.removeAll(player);
            player->tell(PlayerEvent::Ended);
        }
    }
}

// Lists a few output devices for the settings page's drop-down.
class SampleDevices final : public Player
{
public:
    bool open(const QString &, QString &) override { return false; }
    bool play() override { return false; }
    bool stop() override { return true; }
    bool isPlaying() override { return false; }
    QStringList playbackDevices() override
    {
        return { QStringLiteral("扬声器 (Realtek High Definition Audio)"), QStringLiteral("HDMI 2 (NVIDIA Output)"),
            QStringLiteral("USB Audio Device") };
    }
};

void fillDownloads(DownloadModel *model)
{
    const QStringList names { QStringLiteral("清晨的第一缕阳光"), QStringLiteral("Morning Coffee (Acoustic Version)"),
        QStringLiteral("城市漫步"), QStringLiteral("夏日微风"), QStringLiteral("Blue Bossa"),
        QStringLiteral("会员日促销广播") };
    for (int i = 0; i < names.size(); ++i) {
        auto item = QSharedPointer<DownloadItem>::create();
        item->taskId = 1;
        item->resource = song(500 + i, names.at(i), 200);
        item->resource->url = QStringLiteral("http://127.0.0.1/media/%1.mp3").arg(i);
        item->total = (4 + i) * 1024 * 1024;
        model->append(item);
    }
    model->setData(model->index(0, 0), QDateTime::currentDateTime().addSecs(-3), DownloadModel::StartedRole);
    model->setData(model->index(0, 0), qint64(4 * 1024 * 1024), DownloadModel::TotalRole);
    model->setData(model->index(0, 0), qint64(2 * 1024 * 1024 + 300000), DownloadModel::ReceivedRole);
}

// The window as the application controller builds it: a frameless top-level
// widget, 916 x 616, with the main window inside an 8-pixel margin.
struct Window
{
    TonvaleUI::FrameLessWidget frame;
    MainWindow *main = nullptr;

    explicit Window(Application &services)
    {
        auto *layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(8, 8, 8, 8);
        main = new MainWindow(&frame, services);
        layout->addWidget(main);
        frame.setFixedSize(916, 616);
        main->showRegisterPage();
    }
};

// The window's own pixels (with its translucent shadow) over a desk colour,
// plus any popup windows given, placed where they are on the screen.
bool save(QWidget *window, const QString &path, const QList<QWidget *> &popups = {})
{
    const int desk = 24;
    QImage canvas(window->size() + QSize(2 * desk, 2 * desk), QImage::Format_RGB32);
    canvas.fill(QColor(0xE4, 0xE6, 0xEA));
    QPainter painter(&canvas);
    painter.drawPixmap(desk, desk, window->grab());
    for (QWidget *popup : popups) {
        if (popup && popup->isVisible()) {
            const QPoint at = popup->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint()) + QPoint(desk, desk);
            painter.drawPixmap(at, popup->grab());
        }
    }
    painter.end();
    const bool saved = canvas.save(path);
    std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);
    // Keep the settings of this run away from the machine's device store.
    QTemporaryDir store;
    if (qEnvironmentVariableIsEmpty("TONVALE_DEVICE_STORE"))
        qputenv("TONVALE_DEVICE_STORE", store.filePath(QStringLiteral("device.ini")).toLocal8Bit());

    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [--english]\n", argv[0]);
        return 2;
    }
    const QDir out(arguments.at(1));
    QDir().mkpath(out.path());
    const bool english = arguments.contains(QStringLiteral("--english"));
    const QString suffix = english ? QStringLiteral("_en") : QString();

    if (english) {
        // The device store's language switch: the contact page hides the
        // telephone row in the English interface.
        QSettings deviceStore(qEnvironmentVariable("TONVALE_DEVICE_STORE"), QSettings::IniFormat);
        deviceStore.setValue(QStringLiteral("UseEnglish"), 1);
        deviceStore.sync();
    }
    QTranslator translator;
    if (english && translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")))
        app.installTranslator(&translator);
    TonvaleUI::installFontSubstitutes();
    // The services the windows reach, in the temporary folder; never started,
    // so the platform address (nobody listens there) is never asked.
    {
        QSettings ini(store.filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("System/HttpServer"), QStringLiteral("http://127.0.0.1:9"));
        ini.setValue(QStringLiteral("System/WebSocketServer"), QStringLiteral("ws://127.0.0.1:9"));
        ini.setValue(QStringLiteral("System/DownloadFilePath"), store.filePath(QStringLiteral("music")));
    }
    Application::Options options;
    options.programDir = store.path();
    Application services(options);
    services.settings().setAudioVolume(0.29);

    PlayContorller *controller = &services.play();
    Window window(services);
    window.frame.show();
    // Without a window manager nothing activates the window; the shadow is
    // drawn only for the active one.
    QApplication::setActiveWindow(&window.frame);
    settle(300);
    bool ok = save(&window.frame, out.filePath(QStringLiteral("register%1.png").arg(suffix)));

    // Registered, online, a task playing: the play loop itself, on a Monday
    // morning (the morning task's slot), plays the first two songs through
    // and stays on the third; the next song is its insert-play song.
    const QList<QSharedPointer<stru_Task>> tasks = sampleTasks();
    Clock::setSource([] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0)); });
    SamplePlayer::setSongsEndingAtOnce(2);
    controller->setPlayerFactory([] { return QSharedPointer<Player>(new SamplePlayer); });
    // The sample player needs no files: every song counts as on disk.
    controller->setFileCompleteCheck([](int, const QString &) { return true; });
    controller->updateTask(tasks);
    controller->start();
    const QString third = tasks.first()->resources.at(2)->name;
    if (!settleUntil([controller, &third] { return controller->currentMusicName() == third; }, 15000)) {
        std::fprintf(stderr, "the play loop did not reach the third song\n");
        ok = false;
    }
    window.main->setStoreName(QStringLiteral("Malvero 上海静安旗舰店"));
    window.main->leaveRegisterPage();
    window.main->setOnline(true);
    window.main->playMusicChange(tasks.first()->resources.at(2)->name);
    window.main->playProgress(75, tasks.first()->resources.at(2)->duration);
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("play%1.png").arg(suffix))) && ok;

    // A notification over the window.
    emit services.messages().message(QCoreApplication::translate("PlayContorller", "%1 播放失败\n%2")
                                         .arg(QStringLiteral("夏日微风"), QStringLiteral("文件不完整"))
                                         .replace(QLatin1Char('\n'), QLatin1Char(' ')),
        ToolTipStatus::Fail);
    settle(200);
    ok = save(&window.frame, out.filePath(QStringLiteral("notification%1.png").arg(suffix))) && ok;

    // An insert item playing (the third song ends, its insert-play song
    // follows), the insert list open, an export in progress.
    SamplePlayer::setSongsEndingAtOnce(3);
    const QString insert = tasks.first()->loopResources.at(0)->name;
    if (!settleUntil([controller, &insert] { return controller->currentMusicName() == insert; }, 15000)) {
        std::fprintf(stderr, "the play loop did not reach the insert-play song\n");
        ok = false;
    }
    emit services.messages().message(QCoreApplication::translate("SettingPageUI", "导出成功"), ToolTipStatus::Succeed);
    emit services.messages().progress(0.62f);
    settle(200);
    if (auto *insertButton = window.main->findChild<QPushButton *>(QStringLiteral("pushButton")))
        insertButton->click();
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("insert%1.png").arg(suffix))) && ok;

    // The current-task drop-down, open, after the cards are gone.
    emit services.messages().progress(1.0f);
    settle(2200);
    auto *combo = window.main->findChild<QComboBox *>(QStringLiteral("comboBox_curTask"));
    combo->showPopup();
    settle(400);
    ok = save(&window.frame, out.filePath(QStringLiteral("tasks%1.png").arg(suffix)), { combo->view()->window() })
        && ok;
    combo->hidePopup();

    // The download queue, the first file half-way.
    fillDownloads(services.download().model().data());
    window.main->findChild<QPushButton *>(QStringLiteral("btn_down"))->click();
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("download%1.png").arg(suffix))) && ok;

    // The settings page, then its output-device list open.
    auto *settings = qobject_cast<SettingPageUI *>(window.main->page(MainWindow::Page::Setting));
    settings->setPlayerFactory([] { return QSharedPointer<Player>(new SampleDevices); });
    window.main->setDeviceName(QStringLiteral("收银台 1 号机"));
    window.main->findChild<QPushButton *>(QStringLiteral("btn_setting"))->click();
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("settings%1.png").arg(suffix))) && ok;
    auto *output = settings->findChild<QPushButton *>(QStringLiteral("btn_output"));
    settings->findChild<QScrollArea *>(QStringLiteral("scrollArea"))
        ->ensureWidgetVisible(settings->findChild<QPushButton *>(QStringLiteral("btn_offline")));
    settle(200);
    ok = save(&window.frame, out.filePath(QStringLiteral("settings_lower%1.png").arg(suffix))) && ok;
    settings->outputMenu()->popup(output->mapToGlobal(QPoint(0, output->height())));
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("output%1.png").arg(suffix)), { settings->outputMenu() })
        && ok;
    settings->outputMenu()->hide();

    // The unbind dialog after a wrong password (its local event loop runs
    // until the cancel button is clicked).
    QTimer::singleShot(300, &window.frame, [&] {
        auto *dialog = window.frame.findChild<OfflineDlg *>();
        if (!dialog) {
            ok = false;
            return;
        }
        auto *user = dialog->findChild<QLineEdit *>(QStringLiteral("le_user"));
        auto *pwd = dialog->findChild<QLineEdit *>(QStringLiteral("le_pwd"));
        user->setText(QStringLiteral("store.manager"));
        pwd->setText(QStringLiteral("wrong"));
        for (QLineEdit *field : { user, pwd }) {
            field->setProperty("err", true);
            field->style()->unpolish(field);
            field->style()->polish(field);
        }
        settle(200);
        ok = save(&window.frame, out.filePath(QStringLiteral("unbind%1.png").arg(suffix))) && ok;
        dialog->findChild<QPushButton *>(QStringLiteral("btn_cancel"))->click();
    });
    settings->findChild<QPushButton *>(QStringLiteral("btn_offline"))->click();
    settle(200);

    window.main->findChild<QPushButton *>(QStringLiteral("btn_contact"))->click();
    settle(300);
    ok = save(&window.frame, out.filePath(QStringLiteral("contact%1.png").arg(suffix))) && ok;
    window.main->findChild<QPushButton *>(QStringLiteral("btn_play"))->click();

    // Muted, nothing playing.
    window.main->findChild<QToolButton *>(QStringLiteral("btn_volume"))->click();
    window.main->playProgress(0, 0);
    settle(200);
    ok = save(&window.frame, out.filePath(QStringLiteral("idle%1.png").arg(suffix))) && ok;
    return ok ? 0 : 1;
}
