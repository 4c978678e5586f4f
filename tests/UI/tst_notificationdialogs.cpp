/*
 * Checks the two notification cards, ToolTipDlg and ProgressDlg, which take their messages from
 * the hub of one TestServices shared by the whole run. Most checks call showMessage() or
 * showProgress() directly and then read the child widgets, the hide timer or rendered pixels; one
 * goes through the hub from a second thread. Each test builds its own dialogs, so text, colour and
 * timer state do not carry over from one test to the next.
 */
#include "PlayContorller/messagesingalsender.h"
#include "UI/progressDlg/progressdlg.h"
#include "UI/toolTipDlg/tooltipdlg.h"
#include "UI/uifonts.h"
#include "testservices.h"

#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include <thread>

// The dialogs hold on to the hub inside _services, so that object has to outlive them. It does,
// because the dialogs are locals of the test functions while _services is a member.
class TestNotificationDialogs : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private slots:
    void initTestCase()
    {
        // QtTest runs this before the first test function, and the tests dereference _services
        // without checking it.
        _services = std::make_unique<TestServices>();
        TonvaleUI::installFontSubstitutes();
    }

    void statusIsTheCoreType()
    {
        // The hub's signal carries ToolTipStatus::Status. Were the dialog's Status a separate
        // enum, its values could not be passed on without a cast.
        QVERIFY((std::is_same<ToolTipDlg::Status, ToolTipStatus::Status>::value));
        // The numbers matter as well as the names: the rows of message_data() carry plain
        // integers.
        QCOMPARE(int(ToolTipDlg::Succeed), 0);
        QCOMPARE(int(ToolTipDlg::Notice), 1);
        QCOMPARE(int(ToolTipDlg::Fail), 2);
        ToolTipDlg dialog(nullptr, _services->app().messages());
        for (const char *name : { "ToolTipDlg::Status", "Status", "ToolTipStatus::Status" })
            QCOMPARE(QMetaType::type(name), qMetaTypeId<ToolTipStatus::Status>());
    }

    void message_data()
    {
        // An int rather than the enum, so that a row can hold a number that has no enumerator.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("err");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("succeed") << 0 << "succeed" << false << QColor("#333333");
        QTest::newRow("notice") << 1 << "notice" << false << QColor("#333333");
        QTest::newRow("fail") << 2 << "fail" << true << QColor("#FF1111");
        // An unknown status is shown as a failure, with the fail icon, the err property and the
        // red text, rather than as a success or not at all.
        QTest::newRow("unknown 7") << 7 << "fail" << true << QColor("#FF1111");
    }
    void message()
    {
        QFETCH(int, status);
        QFETCH(QString, icon);
        QFETCH(bool, err);
        QFETCH(QColor, colour);

        QWidget parent;
        parent.resize(900, 600);
        ToolTipDlg dialog(&parent, _services->app().messages());
        parent.show();
        // Showing the parent also shows children that were not hidden explicitly. Hiding the card
        // here makes the later isVisible() check prove that showMessage() brought it up.
        dialog.hide();
        QLabel *text = dialog.findChild<QLabel *>(QStringLiteral("text"));
        QLabel *iconLabel = dialog.findChild<QLabel *>(QStringLiteral("icon"));
        QVERIFY(text && iconLabel);

        // First a message of the other kind, so that the colour must change.
        dialog.showMessage(QStringLiteral("预热"), err ? ToolTipDlg::Succeed : ToolTipDlg::Fail);
        dialog.showMessage(QStringLiteral("导出成功"), ToolTipStatus::Status(status));

        QVERIFY(dialog.isVisible());
        QCOMPARE(text->text(), QStringLiteral("导出成功"));
        // The property and the colour are checked apart, because changing a dynamic property does
        // not by itself restyle a widget that is already polished.
        QCOMPARE(text->property("err").toBool(), err);
        QCOMPARE(text->palette().color(QPalette::WindowText), colour);
        const QImage expected(QStringLiteral(":/Tonvale/res/%1.png").arg(icon));
        // QImage compares pixels reliably only between like formats, so the label's pixmap and the
        // resource are both brought to this one first.
        const QImage::Format format = QImage::Format_ARGB32_Premultiplied;
        QCOMPARE(
            iconLabel->pixmap(Qt::ReturnByValue).toImage().convertToFormat(format), expected.convertToFormat(format));
        QCOMPARE(dialog.height(), 54);
        QVERIFY(dialog.width() >= 224);
    }

    void longMessageGrowsTheCard()
    {
        ToolTipDlg dialog(nullptr, _services->app().messages());
        dialog.showMessage(QStringLiteral("短"), ToolTipDlg::Notice);
        // The width must be read before the next message, since the same card is resized in place.
        const int narrow = dialog.width();
        dialog.showMessage(
            QStringLiteral("这是一条相当长的提示信息，用来检查卡片会随着内容变宽而不会截断文字"), ToolTipDlg::Notice);
        QLabel *text = dialog.findChild<QLabel *>(QStringLiteral("text"));
        QVERIFY(dialog.width() > narrow);
        // The label has to end before the 8 pixels at the card's right edge. The next check, width
        // equal to size hint, shows that the text got all the room it asked for.
        QVERIFY(text->geometry().right() < dialog.width() - 8);
        QCOMPARE(text->width(), text->sizeHint().width());
    }

    // Each message starts the two seconds again; the dialog hides when the
    // last message's run out. Checked on the dialog's own timer, so a loaded
    // machine cannot make the check fail.
    void hidesTwoSecondsAfterTheLastMessage()
    {
        ToolTipDlg dialog(nullptr, _services->app().messages());
        const QTimer &timer = dialog.hideTimer();
        QCOMPARE(timer.interval(), 2000);
        QVERIFY(timer.isSingleShot());
        dialog.showMessage(QStringLiteral("第一条"), ToolTipDlg::Succeed);
        QVERIFY(timer.isActive());
        // Past half of the first message's time, still shown.
        QTRY_VERIFY_WITH_TIMEOUT(timer.remainingTime() < 1000, 5000);
        // remainingTime() is -1 on a stopped timer, which would also satisfy the wait above. This
        // check rules out a card that has already gone.
        QVERIFY(dialog.isVisible());
        // Less than 1000 ms are left here, so a reading above 1500 right after this call can only
        // come from a restarted timer. The 500 ms below the full 2000 are slack for a slow
        // machine.
        dialog.showMessage(QStringLiteral("第二条"), ToolTipDlg::Notice);
        // The second starts the time again.
        QVERIFY2(timer.remainingTime() > 1500, qPrintable(QString::number(timer.remainingTime())));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("text"))->text(), QStringLiteral("第二条"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
        QVERIFY(!timer.isActive());
    }

    void hubSignalsFromAnotherThreadArriveQueued()
    {
        ToolTipDlg tip(nullptr, _services->app().messages());
        ProgressDlg progress(nullptr, _services->app().messages());
        MessageSingalSender *hub = &_services->app().messages();
        // The test makes no connection itself; the dialogs attach themselves to the hub they were
        // given.
        std::thread worker([hub] {
            emit hub->message(QStringLiteral("声卡异常"), ToolTipStatus::Fail);
            emit hub->progress(0.5f);
        });
        // After the join both signals have been emitted, and this thread has not run its event
        // loop since. The hidden state checked below therefore does not depend on timing.
        worker.join();
        // Queued: nothing has happened on the GUI thread yet.
        QVERIFY(tip.isHidden());
        QVERIFY(progress.isHidden());
        // QTRY_VERIFY runs the event loop while it waits, and that delivers the queued calls.
        QTRY_VERIFY(tip.isVisible());
        QTRY_VERIFY(progress.isVisible());
        QCOMPARE(tip.findChild<QLabel *>(QStringLiteral("text"))->text(), QStringLiteral("声卡异常"));
        QCOMPARE(tip.findChild<QLabel *>(QStringLiteral("text"))->property("err").toBool(), true);
        QCOMPARE(progress.progressBar()->value(), 50);
    }

    void progress_data()
    {
        // A row lists the values in the order they are shown, the bar's final value, and whether
        // the hide timer is running afterwards.
        QTest::addColumn<QList<float>>("values");
        QTest::addColumn<int>("bar");
        QTest::addColumn<bool>("hiding");
        QTest::newRow("half") << QList<float> { 0.5f } << 50 << false;
        QTest::newRow("half then done") << QList<float> { 0.5f, 1.0f } << 100 << true;
        // Values of 1 and above start the hiding, but 1.25 leaves the bar where 0.3 put it, at 30.
        QTest::newRow("beyond done") << QList<float> { 0.3f, 1.25f } << 30 << true;
        QTest::newRow("negative") << QList<float> { 0.4f, -1.0f } << 40 << false;
        // A new value below 1 calls the hiding off: 1.0 starts the timer, then 0.7 stops it and
        // sets the bar to 70.
        QTest::newRow("done then more") << QList<float> { 1.0f, 0.7f } << 70 << false;
        // The percentage is cut, not rounded: 99.9 becomes 99, so the bar does not look full
        // before the end.
        QTest::newRow("truncated") << QList<float> { 0.999f } << 99 << false;
    }
    void progress()
    {
        QFETCH(QList<float>, values);
        QFETCH(int, bar);
        QFETCH(bool, hiding);

        ProgressDlg dialog(nullptr, _services->app().messages());
        QCOMPARE(dialog.size(), QSize(280, 72));
        // No events are processed between the values, so the hide timer cannot fire in the middle
        // of a row.
        for (float value : values)
            dialog.showProgress(value);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.progressBar()->value(), bar);
        QCOMPARE(dialog.hideTimer().isActive(), hiding);
    }

    void progressHidesAndResets()
    {
        ProgressDlg dialog(nullptr, _services->app().messages());
        dialog.showProgress(0.5f);
        QElapsedTimer sinceFull;
        // Started before the call that starts the hide timer, so the measured time can be longer
        // than the timer's but not shorter.
        sinceFull.start();
        dialog.showProgress(1.0f);
        QCOMPARE(dialog.progressBar()->value(), 100);
        QVERIFY(dialog.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
        // The full bar stays for a second (a coarse timer: within 5 %). A
        // lower bound only: a slow machine sees the hide later, never sooner.
        QVERIFY2(sinceFull.elapsed() >= 900, qPrintable(QString::number(sinceFull.elapsed())));
        // Hiding also empties the bar, so the next run does not open with the full bar of the last
        // one.
        QCOMPARE(dialog.progressBar()->value(), 0);
        dialog.showProgress(0.1f);
        QCOMPARE(dialog.progressBar()->value(), 10);
    }

    void cardsArePainted()
    {
        // The card (white) sits over a soft shadow that darkens the margin.
        ToolTipDlg tip(nullptr, _services->app().messages());
        tip.showMessage(QStringLiteral("已复制"), ToolTipDlg::Succeed);
        QImage image(tip.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined content, and the alpha checks below need a transparent start.
        image.fill(Qt::transparent);
        // Without the window background: in the program the card is a child
        // widget over the main window.
        tip.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Four pixels from the top at mid-width lies on the card; four pixels from the bottom lies
        // in the shadow margin.
        const QRgb card = image.pixel(tip.width() / 2, 4);
        QVERIFY(qAlpha(card) > 240 && qRed(card) > 240);
        const QRgb shadow = image.pixel(tip.width() / 2, tip.height() - 4);
        // 51 is a fifth of 255: the shadow must be there but stay faint.
        QVERIFY2(qAlpha(shadow) > 0 && qAlpha(shadow) < 51, qPrintable(QString::number(qAlpha(shadow))));
        QVERIFY(qAlpha(image.pixel(0, 0)) < 8);
    }
};

// The moc file is included because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestNotificationDialogs)
#include "tst_notificationdialogs.moc"
