/*
 * Draws the custom widgets into images and checks their pixels, together with the geometry they
 * report, against fixed sizes. A typical test sets a widget's state, asks it for its rectangles,
 * renders it and samples pixels inside and just outside those rectangles. Tests of a state change
 * render twice and compare the two images. The font setup runs once before the first test, and
 * after that each test builds its own widgets, so they can be run singly.
 */
#include "UI/uifonts.h"
#include "UI/widgets/framelesswidget.h"
#include "UI/widgets/navigationbutton.h"
#include "UI/widgets/offlinebutton.h"
#include "UI/widgets/titilebutton.h"

#include <QMenu>
#include <QPainter>
#include <QtTest>

using namespace TonvaleUI;

namespace {
// Works on a widget that was never shown. The caller must resize the widget first, because the
// image takes its size and a pixel at (x, y) is then the widget's own point (x, y).
QImage render(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // DrawWindowBackground is left out of the flags, so places the widget does not paint keep the
    // white fill. The brightness checks below rely on that.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Strict enough to leave out blended edge pixels: half red on white is about (255, 128, 128) and
// fails on green. White fails on green as well.
bool isBadgeRed(QRgb pixel)
{
    return qRed(pixel) > 230 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

int redPixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += isBadgeRed(image.pixel(x, y)) ? 1 : 0;
    return count;
}

// Compares exact colours over the area of a, so b must be at least as large. Both images here come
// from the same widget at an unchanged size.
int differingPixels(const QImage &a, const QImage &b)
{
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return count;
}
} // namespace

class TestUiWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { installFontSubstitutes(); }

    // Zero is the one count without a badge; -3 still gets one, so the rule under test is "not
    // zero" and not "positive".
    void navigationBadge_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("badge");
        QTest::addColumn<bool>("wider");
        QTest::newRow("none") << 0 << false << false;
        QTest::newRow("one digit") << 5 << true << false;
        QTest::newRow("two digits") << 42 << true << false;
        QTest::newRow("five digits") << 12345 << true << true;
        QTest::newRow("negative") << -3 << true << false;
    }
    void navigationBadge()
    {
        QFETCH(int, count);
        QFETCH(bool, badge);
        QFETCH(bool, wider);

        NavigationButton button;
        // The main window's font for these buttons.
        button.setStyleSheet(QStringLiteral("font-family: 'Microsoft YaHei'; font-size: 14px;"));
        // A style sheet's font is applied when the widget is polished, which normally happens on
        // show. This button is never shown, so without the call the badge could be measured with
        // another font.
        button.ensurePolished();
        button.setText(QStringLiteral("下载"));
        button.resize(163, 48);
        button.setCount(count);
        QCOMPARE(button.count(), count);

        // Read after the text, size and count are set, since the position depends on the button's
        // size and the width on the digits.
        const QRect rect = button.badgeRect();
        QCOMPARE(!rect.isEmpty(), badge);
        const QImage image = render(&button);
        if (!badge) {
            QCOMPARE(redPixels(image), 0);
            return;
        }
        QCOMPARE(rect.height(), 20);
        // QRect::right() is left + width - 1, so the + 1 gives the edge after the last pixel: 163
        // - 14 = 149, with the last badge column at 148.
        QCOMPARE(rect.right() + 1, button.width() - 14);
        // A height of 20 centred in 48 starts at row 14 and ends at 33; QRect rounds the centre
        // (14 + 33) / 2 down to 23, which is 14 + 9.
        QCOMPARE(rect.center().y(), (48 - 20) / 2 + 9);
        if (wider)
            QVERIFY2(rect.width() > 20, qPrintable(QString::number(rect.width())));
        else
            QVERIFY(rect.width() >= 20);
        // A single digit gives a circle, as wide as it is high. The minus sign makes -3 two
        // characters long, so that row is held only to the minimum of 20.
        if (count >= 0 && count < 10)
            QCOMPARE(rect.width(), 20);

        // The red pill is painted where badgeRect says, and nowhere else.
        QVERIFY(isBadgeRed(image.pixel(rect.left() + 3, rect.center().y())));
        // The samples sit 3 pixels within and beyond each end, on the middle row, to stay clear of
        // the smoothed edge of the rounded ends.
        QVERIFY(isBadgeRed(image.pixel(rect.right() - 3, rect.center().y())));
        QVERIFY(!isBadgeRed(image.pixel(rect.left() - 3, rect.center().y())));
        QVERIFY(!isBadgeRed(image.pixel(rect.right() + 3, rect.center().y())));
    }

    void navigationCheckedBar()
    {
        NavigationButton button;
        button.setCheckable(true);
        button.resize(163, 48);
        // The unchecked picture shows that column 1 is light to begin with, so the dark pixel
        // found later comes from the checked state.
        const QImage unchecked = render(&button);
        button.setChecked(true);
        const QImage checked = render(&button);
        const int y = 24;
        QVERIFY(qGray(unchecked.pixel(1, y)) > 200);
        QCOMPARE(qGray(checked.pixel(1, y)), 0);
        // The bar is 16 pixels high, vertically centred.
        QVERIFY(qGray(checked.pixel(1, 24 - 10)) > 200);
        // 16 rows centred in 48 are rows 16 to 31, so rows 14 and 34 lie just above and below the
        // bar.
        QVERIFY(qGray(checked.pixel(1, 24 + 10)) > 200);
    }

    // The arrow appears for a hint or for a menu, and not for a title alone. With a menu it is
    // turned by 90 degrees to point another way than the hint's arrow.
    void titileButtonParts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("withMenu");
        QTest::addColumn<bool>("arrow");
        QTest::addColumn<int>("rotation");
        QTest::newRow("title, hint") << "设备名称"
                                     << "修改" << false << true << 0;
        QTest::newRow("title, no hint") << "设备名称"
                                        << "" << false << false << 0;
        QTest::newRow("hint, no title") << ""
                                        << "修改" << false << true << 0;
        QTest::newRow("menu") << "输出设备"
                              << "" << true << true << 90;
    }
    void titileButtonParts()
    {
        QFETCH(QString, title);
        QFETCH(QString, hint);
        QFETCH(bool, withMenu);
        QFETCH(bool, arrow);
        QFETCH(int, rotation);

        TitileButton button;
        QMenu menu;
        if (withMenu)
            button.setMenu(&menu);
        button.resize(600, 72);
        button.setIconSize(QSize(16, 16));
        button.setText(QStringLiteral("门店音乐播放器"));
        button.setTitle(title);
        button.setHint(hint);

        const TitileButton::Geometry parts = button.geometryOfParts();
        // The icon is centred in a left column 68 wide: 16 pixels from 26 to 41 have the rounded
        // centre 33, which is 68 / 2 - 1. The value text starts where that column ends.
        QCOMPARE(parts.icon.center().x(), 68 / 2 - 1);
        QCOMPARE(parts.value.left(), 68);
        QCOMPARE(!parts.arrow.isEmpty(), arrow);
        QCOMPARE(parts.arrowRotation, rotation);
        QCOMPARE(!parts.hint.isEmpty(), !hint.isEmpty() && !withMenu);
        if (!hint.isEmpty() && !withMenu) {
            // Laid out from the right edge: a margin of 16, the arrow, then the hint touching the
            // arrow. With a width of 600 the arrow's last column is 583.
            QCOMPARE(parts.arrow.right() + 1, 600 - 16);
            QCOMPARE(parts.hint.right() + 1, parts.arrow.left());
            // The value ends before the hint.
            QVERIFY(parts.value.right() < parts.hint.right() - 14);
        } else {
            // With no hint to make room for, the value's rectangle reaches the button's right
            // edge, even when a menu arrow is shown.
            QCOMPARE(parts.value.right() + 1, 600);
        }
        if (!title.isEmpty()) {
            QCOMPARE(parts.title.height(), 22);
            QCOMPARE(parts.value.top(), parts.title.bottom() + 1);
            QCOMPARE(parts.value.height(), button.fontMetrics().height());
        } else {
            QVERIFY(parts.title.isEmpty());
            // Without a title the value has the full height of 72 to itself instead of one text
            // line under the title.
            QCOMPARE(parts.value, QRect(68, 0, parts.value.width(), 72));
        }
        QVERIFY(!render(&button).isNull());
    }

    void titileButtonMenuOpen()
    {
        TitileButton button;
        QMenu menu;
        button.setMenu(&menu);
        button.resize(400, 60);
        // The down state stands in for an open menu, so no popup has to be opened and closed; the
        // arrow then turns from 90 to -90.
        button.setDown(true);
        QCOMPARE(button.geometryOfParts().arrowRotation, -90);
    }

    void offlineButtonLoading()
    {
        OfflineButton button;
        button.resize(160, 40);
        button.setText(QStringLiteral("解除绑定"));
        button.setIcon(QIcon(QStringLiteral(":/Tonvale/res/restorefactory.png")));
        button.setIconSize(QSize(16, 16));
        button.show();
        const QImage idle = render(&button);

        button.setLoading(true);
        QVERIFY(button.isLoading());
        const QImage spinning = render(&button);
        QVERIFY(differingPixels(idle, spinning) > 0);
        // The angle advances while events are processed, so the test polls for up to a second.
        // Reaching 20 takes more than a single step of 10.
        QTRY_VERIFY_WITH_TIMEOUT(button.angle() >= 20, 1000);
        QCOMPARE(button.angle() % 10, 0);
        const QImage turned = render(&button);
        QVERIFY(differingPixels(spinning, turned) > 0);

        button.setLoading(false);
        const int stopped = button.angle();
        // Long enough for a step still under way to show up as a changed angle.
        QTest::qWait(150);
        QCOMPARE(button.angle(), stopped);
        // The angle keeps the value it stopped at, so the idle picture must not depend on it: it
        // has to match the first one pixel for pixel.
        QCOMPARE(differingPixels(idle, render(&button)), 0);
    }

    void framelessShadowOnlyWhenActive()
    {
        FrameLessWidget widget;
        QVERIFY(widget.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(widget.testAttribute(Qt::WA_TranslucentBackground));
        widget.resize(200, 120);

        // The test fills its own image with transparency, because on the white image of render()
        // each pixel would be opaque and alpha could not reveal the shadow.
        QImage inactive(widget.size(), QImage::Format_ARGB32_Premultiplied);
        inactive.fill(Qt::transparent);
        widget.render(&inactive);
        // Outside the body (inset 10) nothing is drawn while inactive.
        QCOMPARE(qAlpha(inactive.pixel(5, 60)), 0);
        QVERIFY(qAlpha(inactive.pixel(100, 60)) > 0);

        widget.show();
        widget.activateWindow();
        // Activation is granted by the window system some time after the request, so rendering at
        // once could still catch the inactive look.
        QVERIFY(QTest::qWaitForWindowActive(&widget));
        QImage active(widget.size(), QImage::Format_ARGB32_Premultiplied);
        active.fill(Qt::transparent);
        widget.render(&active);
        QVERIFY(qAlpha(active.pixel(5, 60)) > 0);
        // The shadow lies within the 10 pixel margin and has faded out at the outermost column, so
        // it is not cut off at the window's edge.
        QCOMPARE(qAlpha(active.pixel(0, 60)), 0);
    }
};

QTEST_MAIN(TestUiWidgets)
#include "tst_uiwidgets.moc"
