/*
 * Drives the program's main window as a user and its controllers would, and checks what its child
 * widgets then show. Each test builds its own MainWindow over one shared set of services, finds
 * widgets by object name and compares their text, colour, icon, geometry or the stored settings.
 * The services live for the whole run, so the stored volume and the task list pass from one test
 * to the next; tests that depend on them set them before they build the window. initTestCase has
 * to come first, since it creates those services.
 */
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "UI/contactPage/contactpageui.h"
#include "UI/downloadPage/downloadpageui.h"
#include "UI/mainwindow/mainwindow.h"
#include "UI/playPage/playviewmodels.h"
#include "UI/progressDlg/progressdlg.h"
#include "UI/settingPage/settingpageui.h"
#include "UI/toolTipDlg/tooltipdlg.h"
#include "UI/uifonts.h"
#include "UI/widgets/navigationbutton.h"
#include "UI/widgets/titilebutton.h"
#include "testservices.h"
#include "uitestdata.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using UiTestData::settle;

namespace {
// Two QImages are equal only if size and format match as well as the pixels. The fixed size and
// format here let an icon equal a 16 by 16 resource picture.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
// Loads the picture unscaled. A name that is not in the resources gives a null image, which
// differs from any drawn icon, so a wrong name fails the comparison.
QImage resourceImage(const QString &name)
{
    return QImage(QStringLiteral(":/Tonvale/res/") + name).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
} // namespace

// QtTest runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies rows, and the test of the same name then runs once for each row, with a new window each
// time.
class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    // Searches the whole tree below the window, not just its direct children. A missing name ends
    // the program through qFatal, so callers use the result without a null check. T must be the
    // widget's class or a base of it.
    template<typename T>
    T *child(MainWindow &window, const char *name)
    {
        T *found = window.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    // The task the schedule chose, as the window's view is told it.
    void setCurrent(MainWindow &window, const QSharedPointer<stru_Task> &task)
    {
        window.playView()->showChosenTask(task);
        settle();
    }

    QTemporaryDir _dir;

private slots:
    // If a check fails here, QtTest runs none of the tests, so no test reaches for services that
    // were not created.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Before the services open it: keep the device store private.
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath(QStringLiteral("device.ini")).toLocal8Bit());
        _services = std::make_unique<TestServices>();
        TonvaleUI::installFontSubstitutes();
        _services->app().settings().setAudioVolume(0.5);
    }

    // Play is checked at index 1 and the other pages at 2 to 4, which leaves index 0 of the five
    // for the register page.
    void startsOnTheRegisterPageOffline()
    {
        MainWindow window(nullptr, _services->app());
        QCOMPARE(
            child<QStackedWidget>(window, "stackedWidget")->currentWidget(), window.page(MainWindow::Page::Register));
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->indexOf(window.page(MainWindow::Page::Play)), 1);
        QLabel *status = child<QLabel>(window, "label_status");
        QCOMPARE(status->text(), QStringLiteral("离线"));
        QCOMPARE(status->property("online").toBool(), false);
        // Qt applies a style sheet when a widget is polished, normally at its first show. This
        // window is never shown, so without these two calls the palette could still hold the
        // default colour.
        window.ensurePolished();
        status->ensurePolished();
        QCOMPARE(status->palette().color(QPalette::WindowText), QColor("#FF1111"));
        QCOMPARE(child<QLabel>(window, "label_version")->text(),
            QStringLiteral("V ") + _services->app().settings().getVersion());
        // All five pages, in their order, each with its button.
        auto *stack = child<QStackedWidget>(window, "stackedWidget");
        QCOMPARE(stack->count(), 5);
        QVERIFY(qobject_cast<DownloadPageUI *>(stack->widget(2)));
        QVERIFY(qobject_cast<SettingPageUI *>(stack->widget(3)));
        QVERIFY(qobject_cast<ContactPageUI *>(stack->widget(4)));
        // isHidden instead of isVisible: in a window that was never shown no child counts as
        // visible, while isHidden still tells whether a button was hidden on purpose.
        for (const char *name : { "btn_play", "btn_down", "btn_setting", "btn_contact" })
            QVERIFY(!child<QWidget>(window, name)->isHidden());
        QCOMPARE(window.page(MainWindow::Page::Download), stack->widget(2));
        QCOMPARE(window.page(MainWindow::Page::Contact), stack->widget(4));
    }

    // Goes to the play page, back to the register page and out again, and checks that the status
    // text, the scroll area and the checked button follow each step.
    void registerPageState()
    {
        MainWindow window(nullptr, _services->app());
        auto *play = child<TonvaleUI::NavigationButton>(window, "btn_play");
        window.leaveRegisterPage();
        QVERIFY(play->isChecked());
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->currentWidget(), window.page(MainWindow::Page::Play));

        // Online comes first so that the text and the property can differ below: on the register
        // page the text says unregistered while the property stays true.
        window.setOnline(true);
        window.showRegisterPage();
        QCOMPARE(
            child<QStackedWidget>(window, "stackedWidget")->currentWidget(), window.page(MainWindow::Page::Register));
        QVERIFY(!play->isChecked());
        // Qt refuses to uncheck the checked button of an auto-exclusive group, so clearing it
        // needs the exclusivity switched off for a moment. It must be on again afterwards, or two
        // navigation buttons could be checked together.
        QVERIFY(play->autoExclusive());
        QVERIFY(!child<QScrollArea>(window, "scrollArea")->isEnabled());
        QLabel *status = child<QLabel>(window, "label_status");
        QCOMPARE(status->text(), QStringLiteral("未注册"));
        // The colour of the last online state stays.
        QCOMPARE(status->property("online").toBool(), true);

        window.leaveRegisterPage();
        // setOnline is not called again, so the window has to remember the connection state while
        // the register page covers its text.
        QCOMPARE(status->text(), QStringLiteral("在线"));
        QVERIFY(child<QScrollArea>(window, "scrollArea")->isEnabled());
        QVERIFY(play->isChecked());
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->currentWidget(), window.page(MainWindow::Page::Play));
    }

    void onlineWhileUnregistered_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("online") << true << "在线" << QColor("#1CBB61");
        QTest::newRow("offline") << false << "离线" << QColor("#FF1111");
    }
    // A connection change on the register page replaces the status text and colour, but it does
    // not enable the scroll area; that takes leaveRegisterPage.
    void onlineWhileUnregistered()
    {
        QFETCH(bool, online);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        MainWindow window(nullptr, _services->app());
        window.showRegisterPage();
        // The opposite state goes first, so the last call has a real change to show in both rows.
        window.setOnline(!online);
        window.setOnline(online);
        QLabel *status = child<QLabel>(window, "label_status");
        QCOMPARE(status->text(), text);
        QCOMPARE(status->palette().color(QPalette::WindowText), colour);
        QVERIFY(!child<QScrollArea>(window, "scrollArea")->isEnabled());
    }

    // Times are whole seconds. Only the row with both values at 0 counts as nothing playing; 75
    // with no length still leaves the slider enabled.
    void progress_data()
    {
        QTest::addColumn<int>("play");
        QTest::addColumn<int>("all");
        QTest::addColumn<QString>("playText");
        QTest::addColumn<QString>("allText");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("nothing playing") << 0 << 0 << "00:00"
                                         << "00:00" << false;
        QTest::newRow("start") << 0 << 180 << "00:00"
                               << "03:00" << true;
        QTest::newRow("no length") << 75 << 0 << "01:15"
                                   << "00:00" << true;
        // Minutes run past 59 instead of turning into hours: 3725 = 62 * 60 + 5 gives 62:05.
        QTest::newRow("over an hour") << 3725 << 3725 << "62:05"
                                      << "62:05" << true;
    }
    void progress()
    {
        QFETCH(int, play);
        QFETCH(int, all);
        QFETCH(QString, playText);
        QFETCH(QString, allText);
        QFETCH(bool, enabled);
        MainWindow window(nullptr, _services->app());
        window.playMusicChange(QStringLiteral("清晨的第一缕阳光"));
        // Starts from other values, so the 0 and 0 row has to clear a slider, two times and a name
        // that were already set.
        window.playProgress(30, 200);
        window.playProgress(play, all);
        auto *slider = child<QSlider>(window, "progress");
        QCOMPARE(slider->maximum(), all);
        // QSlider keeps its value within its range: for 75 of 0 the maximum is 0, so the value is
        // 0 as well.
        QCOMPARE(slider->value(), qMin(play, all));
        QCOMPARE(slider->isEnabled(), enabled);
        QCOMPARE(child<QLabel>(window, "label_play")->text(), playText);
        QCOMPARE(child<QLabel>(window, "label_all")->text(), allText);
        QCOMPARE(
            child<QLabel>(window, "label_playName")->text(), enabled ? QStringLiteral("清晨的第一缕阳光") : QString());
        QCOMPARE(child<QLabel>(window, "label_playName")->toolTip(), child<QLabel>(window, "label_playName")->text());
        // The elapsed time label is disabled in all rows, whether or not the slider is.
        QVERIFY(!child<QLabel>(window, "label_play")->isEnabled());
    }

    // The slider only displays progress. At 10 of 100 something is playing, so it is not the
    // disabled state of an idle slider that keeps the value.
    void progressIgnoresTheMouse()
    {
        MainWindow window(nullptr, _services->app());
        window.resize(900, 600);
        window.show();
        window.playProgress(10, 100);
        auto *slider = child<QSlider>(window, "progress");
        // Ten pixels from the right end is far from the handle at 10, so a slider that took the
        // click would move. The window is shown and sized first to give the slider a real width.
        QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() - 10, slider->height() / 2));
        QTest::mouseDClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() - 10, slider->height() / 2));
        QCOMPARE(slider->value(), 10);
    }

    // The box shows the controller's choice and is no way to change it: its row moves when the
    // view is told of a task, and a row picked by the user is undone.
    void comboFollowsTheController()
    {
        const QList<QSharedPointer<stru_Task>> tasks { UiTestData::task(71, "09:00", "12:00", 3, 2),
            UiTestData::task(72, "12:00", "18:00", 4, 0, true), UiTestData::task(73, "18:00", "22:00", 1, 1) };
        // The list is set before the window exists, so the three rows counted below must be read
        // from the controller while the window is built.
        _services->app().play().updateTask(tasks);
        settle();
        MainWindow window(nullptr, _services->app());
        auto *combo = child<QComboBox>(window, "comboBox_curTask");
        QCOMPARE(combo->count(), 3);
        QLabel *res = child<QLabel>(window, "lb_curTaskRes");
        QLabel *type = child<QLabel>(window, "lb_curTaskType");

        setCurrent(window, tasks.at(0));
        QCOMPARE(combo->currentIndex(), 0);
        QVERIFY(!res->isHidden() && !type->isHidden());
        // The number is the sum of the two counts given to the task: 3 + 2 = 5 here, and 4 + 0 = 4
        // for the next one.
        QCOMPARE(res->text(), QStringLiteral("素材 · 5"));
        QCOMPARE(type->text(), QStringLiteral("循环"));

        setCurrent(window, tasks.at(1));
        QCOMPARE(combo->currentIndex(), 1);
        QCOMPARE(res->text(), QStringLiteral("素材 · 4"));
        QCOMPARE(type->text(), QStringLiteral("随机"));

        // The user picks another row: the box returns at once.
        combo->setCurrentIndex(2);
        QCOMPARE(combo->currentIndex(), 1);
        // The same pick made through the popup with the keyboard, since that path goes through the
        // view and not through setCurrentIndex.
        combo->showPopup();
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        QCOMPARE(combo->currentIndex(), 1);

        // A task outside the list (the default or an insert task).
        setCurrent(window, UiTestData::task(99, "00:00", "23:59", 1, 0));
        // Index -1 is QComboBox's empty selection. With no row to describe, both labels are hidden
        // so that they don't keep the previous task's details.
        QCOMPARE(combo->currentIndex(), -1);
        QVERIFY(res->isHidden() && type->isHidden());

        // A new list keeps the box on the controller's row.
        setCurrent(window, tasks.at(2));
        // Task 73 is passed first but must stay in row 2, so the rows do not follow the order of
        // the list passed in. Its 18:00 start is the latest of the three.
        _services->app().play().updateTask({ tasks.at(2), tasks.at(0), tasks.at(1) });
        settle();
        QCOMPARE(combo->currentIndex(), 2);
        setCurrent(window, QSharedPointer<stru_Task>());
    }

    // A null task is valid input and means that there is no name to show; the old name must not
    // stay.
    void taskName()
    {
        MainWindow window(nullptr, _services->app());
        const auto task = UiTestData::task(81, "09:00", "12:00", 2, 0);
        window.playView()->showTask(task);
        settle();
        QCOMPARE(child<QLabel>(window, "label_playTask")->text(), task->name);
        QCOMPARE(child<QLabel>(window, "label_playTask")->toolTip(), task->name);
        window.playView()->showTask(QSharedPointer<stru_Task>());
        settle();
        QCOMPARE(child<QLabel>(window, "label_playTask")->text(), QString());
    }

    // The rows stand on both sides of each step: 0 alone, then 1 to 32, 33 to 65 and 66 to 100
    // share an icon.
    void volume_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("icon");
        QTest::newRow("0") << 0 << "sound0.png";
        QTest::newRow("1") << 1 << "sound1.png";
        QTest::newRow("32") << 32 << "sound1.png";
        QTest::newRow("33") << 33 << "sound2.png";
        QTest::newRow("50") << 50 << "sound2.png";
        QTest::newRow("65") << 65 << "sound2.png";
        QTest::newRow("66") << 66 << "sound3.png";
        QTest::newRow("100") << 100 << "sound3.png";
    }
    void volume()
    {
        QFETCH(int, value);
        QFETCH(QString, icon);
        // QSlider signals only a change of value. Starting at 77, which no row uses, makes each
        // setValue a change, including the one to 0.
        _services->app().settings().setAudioVolume(0.77);
        MainWindow window(nullptr, _services->app());
        child<QSlider>(window, "volume")->setValue(value);
        QCOMPARE(iconImage(child<QToolButton>(window, "btn_volume")->icon()), resourceImage(icon));
        QCOMPARE(_services->app().settings().getAudioVolume(), value / 100.0);
    }

    // The stored fraction has to come back unchanged after the window has set its slider from it.
    void startVolume_data()
    {
        QTest::addColumn<double>("stored");
        QTest::addColumn<int>("slider");
        QTest::addColumn<QString>("icon");
        // 0.29 * 100 is slightly below 29 in floating point, so plain truncation would give 28.
        // The row fails if the conversion does not round.
        QTest::newRow("0.29") << 0.29 << 29 << "sound1.png";
        QTest::newRow("0.5") << 0.5 << 50 << "sound2.png";
        QTest::newRow("1") << 1.0 << 100 << "sound3.png";
        // No change signal: the form's icon stays, nothing is written.
        QTest::newRow("0") << 0.0 << 0 << "ico_sound2.png";
    }
    void startVolume()
    {
        QFETCH(double, stored);
        QFETCH(int, slider);
        QFETCH(QString, icon);
        _services->app().settings().setAudioVolume(stored);
        MainWindow window(nullptr, _services->app());
        QCOMPARE(child<QSlider>(window, "volume")->value(), slider);
        QCOMPARE(iconImage(child<QToolButton>(window, "btn_volume")->icon()), resourceImage(icon));
        QCOMPARE(_services->app().settings().getAudioVolume(), stored);
    }

    // Muting stores a volume of 0 as well, so the 40 restored by the second click cannot come from
    // the setting; the window must keep it elsewhere.
    void muteToggle()
    {
        _services->app().settings().setAudioVolume(0.4);
        MainWindow window(nullptr, _services->app());
        auto *slider = child<QSlider>(window, "volume");
        auto *button = child<QToolButton>(window, "btn_volume");
        button->click();
        QCOMPARE(slider->value(), 0);
        QVERIFY(!slider->isEnabled());
        QCOMPARE(_services->app().settings().getAudioVolume(), 0.0);
        QCOMPARE(iconImage(button->icon()), resourceImage(QStringLiteral("sound0.png")));
        button->click();
        QCOMPARE(slider->value(), 40);
        QVERIFY(slider->isEnabled());
        QCOMPARE(_services->app().settings().getAudioVolume(), 0.4);
    }

    void buttonsAndSignals()
    {
        MainWindow window(nullptr, _services->app());
        QSignalSpy minimize(&window, &MainWindow::sigMinimize);
        QSignalSpy close(&window, &MainWindow::sigClose);
        QSignalSpy restore(&window, &MainWindow::sigRestoreRegister);
        child<QToolButton>(window, "btn_min")->click();
        child<QToolButton>(window, "btn_close")->click();
        // This button belongs to the register page, yet the signal is expected from the window,
        // which passes the click on.
        window.page(MainWindow::Page::Register)->findChild<QToolButton *>(QStringLiteral("btn_restore"))->click();
        QCOMPARE(minimize.count(), 1);
        QCOMPARE(close.count(), 1);
        QCOMPARE(restore.count(), 1);

        // Eliding depends on the laid out width of the header, so the window gets its size and is
        // shown before the names are set.
        window.resize(900, 600);
        window.show();
        window.setStoreName(QStringLiteral("静安店"));
        QCOMPARE(child<QLabel>(window, "store")->text(), QStringLiteral("静安店"));
        // A long name is elided to the room the header leaves.
        const QString longName = QStringLiteral("Malvero 上海静安区南京西路一千五百号旗舰店（会员专享体验馆）");
        window.setStoreName(longName);
        QLabel *store = child<QLabel>(window, "store");
        QCOMPARE(store->toolTip(), longName);
        QCOMPARE(window.storeName(), longName);
        // U+2026 is the ellipsis. Only the label's text is shortened; the tool tip and storeName
        // keep the whole name.
        QVERIFY(store->text().endsWith(QChar(0x2026)));
        QVERIFY(store->fontMetrics().horizontalAdvance(store->text()) <= store->contentsRect().width());
        QVERIFY(child<QWidget>(window, "comboBox_curTask")->width() >= 240);
        window.setDownloadCount(7);
        QCOMPARE(child<TonvaleUI::NavigationButton>(window, "btn_down")->count(), 7);

        // The settings page shows the store and device names in full.
        QWidget *settings = window.page(MainWindow::Page::Setting);
        QCOMPARE(settings->findChild<TonvaleUI::TitileButton *>("btn_store")->text(), longName);
        window.setDeviceName(QStringLiteral("收银台"));
        QCOMPARE(window.deviceName(), QStringLiteral("收银台"));
        QCOMPARE(settings->findChild<TonvaleUI::TitileButton *>("btn_device")->text(), QStringLiteral("收银台"));

        // Each navigation button shows its page.
        auto *stack = child<QStackedWidget>(window, "stackedWidget");
        window.leaveRegisterPage();
        // leaveRegisterPage has already selected the play page, so btn_play comes last; that way
        // each click has to change the page.
        const QList<QPair<const char *, MainWindow::Page>> buttons { { "btn_down", MainWindow::Page::Download },
            { "btn_setting", MainWindow::Page::Setting }, { "btn_contact", MainWindow::Page::Contact },
            { "btn_play", MainWindow::Page::Play } };
        for (const auto &button : buttons) {
            child<TonvaleUI::NavigationButton>(window, button.first)->click();
            QCOMPARE(stack->currentWidget(), window.page(button.second));
        }
    }

    // The tip is a child of the frame around the window, so its position includes the window's
    // offset of 8. The progress box is placed without that offset, in the window's own
    // coordinates.
    void overlaysArePlaced()
    {
        QWidget frame;
        frame.resize(916, 616);
        auto *window = new MainWindow(&frame, _services->app());
        window->setGeometry(8, 8, 900, 600);
        frame.show();
        ToolTipDlg *tip = window->toolTipDlg();
        ProgressDlg *progress = window->progressDlg();
        QCOMPARE(tip->parentWidget(), &frame);
        QVERIFY(tip->isHidden() && progress->isHidden());

        emit _services->app().messages().message(QStringLiteral("导出成功"), ToolTipStatus::Succeed);
        QTRY_VERIFY(tip->isVisible());
        // Centred over the window: a tip 224 wide would stand at x = 8 + (900 - 224) / 2 = 346.
        QCOMPARE(tip->pos(), QPoint(8 + (900 - tip->width()) / 2, 8));
        QVERIFY(tip->maximumWidth() <= 900);

        emit _services->app().messages().progress(0.3f);
        QTRY_VERIFY(progress->isVisible());
        QCOMPARE(progress->pos(), QPoint((900 - progress->width()) / 2, 0));
        // The first 8 is the window's offset, the last an overlap. With a progress box 72 high,
        // its lower edge is at 80 in the frame and the tip starts at 72.
        QCOMPARE(tip->pos(), QPoint(8 + (900 - tip->width()) / 2, 8 + progress->height() - 8));

        // A longer message widens the card; it stays centred.
        emit _services->app().messages().message(
            QStringLiteral("一条比较长的提示信息，卡片需要变宽才能放下全部文字"), ToolTipStatus::Notice);
        QTRY_COMPARE(tip->pos().x(), 8 + (900 - tip->width()) / 2);

        // The window moves inside its parent: the tip follows on the next resize.
        window->setGeometry(20, 8, 880, 600);
        QCOMPARE(tip->pos().x(), 20 + (880 - tip->width()) / 2);
        // Qt would delete the tip only with its parent, the frame. The window has to delete it
        // itself, which can be checked only while the frame still exists.
        delete window;
        QVERIFY(frame.findChildren<ToolTipDlg *>().isEmpty());
    }
};

// The class is defined in a .cpp file, so the moc output has to be included at the end for the
// Q_OBJECT members to be defined.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
