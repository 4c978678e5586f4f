/*
 * Checks the download page, the delegate that paints its table cells, and the contact page by what
 * they show, not by their internals. Cells are painted one at a time into small images by
 * paintCell, and the tests then read pixels back through orangeWidth and darkestTextColour. Page
 * tests build a real widget on a local model or settings store, show it, and compare texts, sizes
 * and visibility. Tests that depend on language run once per data row and install the English
 * translator only for their own duration. The environment and the shared services are prepared
 * once in initTestCase, before the first test.
 */
#include "DownloadContorller/downloadmodel.h"
#include "Settings/settings.h"
#include "UI/contactPage/contactpageui.h"
#include "UI/downloadPage/downloadpageui.h"
#include "UI/downloadPage/downloadtabledelegate.h"
#include "UI/uifonts.h"
#include "UI/widgets/titilebutton.h"
#include "testservices.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {
// Builds a queue entry with its own resource, which has to be created before its fields can be
// filled. With the default counts of 0 and 0 the entry has no known size, the state the waiting
// test relies on. The id also goes into the address, so entries with different ids have different
// addresses.
QSharedPointer<DownloadItem> item(int id, const QString &name, qint64 received = 0, qint64 total = 0)
{
    auto entry = QSharedPointer<DownloadItem>::create();
    entry->resource = QSharedPointer<stru_Resources>::create();
    entry->resource->id = id;
    entry->resource->name = name;
    entry->resource->url = QStringLiteral("http://127.0.0.1/%1").arg(id);
    entry->received = received;
    entry->total = total;
    return entry;
}

// Remembers the addresses handed to the desktop's URL handler.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Called by name through the meta-object system, so it has to remain a slot with this name and
    // a single QUrl parameter. Addresses are kept in the order of arrival, duplicates included.
    void open(const QUrl &url) { urls << url; }
};
} // namespace

class TestInfoPages : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    // One cell painted alone on white, at the given size.
    static QImage paintCell(const QModelIndex &index, const QSize &size)
    {
        QImage image(size, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it is filled first; the white checks depend on
        // this.
        image.fill(Qt::white);
        QPainter painter(&image);
        DownloadTableDelegate delegate;
        QStyleOptionViewItem option;
        option.rect = QRect(QPoint(0, 0), size);
        // A fixed text colour of lightness 51 keeps the thresholds independent of the desktop's
        // palette.
        option.palette.setColor(QPalette::Text, QColor("#333333"));
        // Painting as selected means the plain white and stripe colours are also checked for a
        // cell in that state.
        option.state |= QStyle::State_Selected;
        delegate.paint(&painter, option, index);
        return image;
    }
    // The darkest pixel's colour of a row of the image.
    static int orangeWidth(const QImage &image)
    {
        // Counts exact matches of the bar's orange along the middle row only. Blended pixels at
        // rounded ends don't match, so a bar can measure slightly less than its real width.
        int count = 0;
        const int y = image.height() / 2;
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == QColor(255, 153, 0) ? 1 : 0;
        return count;
    }
    // Scans the whole cell and returns its darkest pixel, which stands for the text colour because
    // antialiased edges are lighter than the strokes. A blank white cell gives white.
    static QColor darkestTextColour(const QImage &image)
    {
        QColor darkest = Qt::white;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).lightness() < darkest.lightness())
                    darkest = image.pixelColor(x, y);
        return darkest;
    }

    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Set before TestServices is built: its constructor picks a device store of its own only
        // when this variable is empty.
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath(QStringLiteral("device.ini")).toLocal8Bit());
        _services = std::make_unique<TestServices>();
        TonvaleUI::installFontSubstitutes();
    }

    void downloadTable()
    {
        // The model is declared before the page, so it is destroyed after the page that displays
        // it.
        DownloadModel model([] { return -1; });
        DownloadPageUI page(nullptr, model);
        auto *view = page.findChild<QTableView *>("tableView");
        QCOMPARE(view->model(), &model);
        QVERIFY(qobject_cast<DownloadTableDelegate *>(view->itemDelegate()));
        QVERIFY(!view->showGrid());
        QVERIFY(view->horizontalHeader()->isHidden());
        QVERIFY(view->verticalHeader()->isHidden());
        QCOMPARE(view->selectionMode(), QAbstractItemView::NoSelection);
        page.resize(840, 501);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // An empty model: no rows, the overlay bar stays hidden.
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!view->verticalScrollBar()->isVisible());

        // Thirty rows of 44 pixels need 1320 pixels, far more than the page's 501, so the overlay
        // bar has to appear.
        for (int i = 0; i < 30; ++i)
            model.append(item(i, QStringLiteral("歌曲 %1").arg(i)));
        // The queue is reordered with a model reset; the widths stay.
        QVERIFY(model.itemAt(0));
        QCOMPARE(view->rowHeight(0), 44);
        QCOMPARE(view->columnWidth(1), 130);
        QCOMPARE(view->columnWidth(2), 200);
        QCOMPARE(view->columnWidth(3), 100);
        QCOMPARE(view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        // Retries while events are processed, since the bar need not be visible right after the
        // rows are added.
        QTRY_VERIFY(view->verticalScrollBar()->isVisible());
    }

    // Qt Test pairs this with waitingIsGrey by name and runs that test once for each row.
    void waitingIsGrey_data()
    {
        QTest::addColumn<bool>("english");
        QTest::newRow("chinese") << false;
        QTest::newRow("english") << true;
    }
    void waitingIsGrey()
    {
        QFETCH(bool, english);
        QTranslator translator;
        if (english) {
            QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
            // Installed before the model and its texts are used, and removed at the end so that
            // later rows and tests see the Chinese source strings again.
            QCoreApplication::installTranslator(&translator);
        }
        DownloadModel model([] { return -1; });
        model.append(item(1, QStringLiteral("夏日微风"), 0, 0));
        QCOMPARE(model.index(0, 3).data().toString(), english ? QStringLiteral("Waiting") : QStringLiteral("等待"));
        // Grey text, and an empty track in column 2.
        const QImage waiting = paintCell(model.index(0, 3), QSize(100, 44));
        const QColor grey = darkestTextColour(waiting);
        // Lightness runs from 0 to 255; above 150 is clearly paler than the palette's text at 51,
        // so the delegate must be choosing its own grey here.
        QVERIFY2(grey.lightness() > 150, qPrintable(grey.name()));
        // A total of 0 must give an empty bar, not a full one.
        QCOMPARE(orangeWidth(paintCell(model.index(0, 2), QSize(200, 44))), 0);
        // The name is drawn in the text colour, 16 pixels in.
        const QImage name = paintCell(model.index(0, 0), QSize(200, 44));
        // The limit is looser than 51 because antialiasing may leave no pixel at the full text
        // colour.
        QVERIFY(darkestTextColour(name).lightness() < 110);
        for (int y = 0; y < 44; ++y)
            for (int x = 0; x < 16; ++x)
                QCOMPARE(name.pixelColor(x, y), QColor(Qt::white));
        QCoreApplication::removeTranslator(&translator);
    }

    // The reports still to be sent: a line under the table while any wait,
    // in either language.
    void pendingReportsLine_data()
    {
        QTest::addColumn<bool>("english");
        QTest::newRow("chinese") << false;
        QTest::newRow("english") << true;
    }
    void pendingReportsLine()
    {
        QFETCH(bool, english);
        QTranslator translator;
        if (english) {
            QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
            QCoreApplication::installTranslator(&translator);
        }
        DownloadModel model([] { return -1; });
        DownloadPageUI page(nullptr, model);
        page.show();
        QCOMPARE(page.pendingReportsText(), QString());
        page.setPendingReports(3);
        QCOMPARE(page.pendingReportsText(),
            english ? QStringLiteral("3 play reports waiting to be sent") : QStringLiteral("3 条播放记录等待上报"));
        // Going back to 0 must clear the line, not leave the old count or show a zero.
        page.setPendingReports(0);
        QCOMPARE(page.pendingReportsText(), QString());
        QCoreApplication::removeTranslator(&translator);
    }

    // The expected orange width is received * width / total, rounded down: 33 of 100 on 200 pixels
    // gives 66, and 999 of 1000 gives 199.8, so 199.
    void progressBar_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("orange");
        QTest::newRow("50 % of 200") << qint64(50) << 200 << 100;
        QTest::newRow("50 % of 100") << qint64(50) << 100 << 50;
        QTest::newRow("33 % of 200 truncated") << qint64(33) << 200 << 66;
        QTest::newRow("99.9 % of 200 truncated") << qint64(999) << 200 << 199;
        QTest::newRow("all") << qint64(100) << 200 << 200;
    }
    void progressBar()
    {
        QFETCH(qint64, received);
        QFETCH(int, width);
        QFETCH(int, orange);
        DownloadModel model([] { return -1; });
        // The value 999 marks the one row measured against 1000; the others use 100, so their
        // received value is a percentage.
        const qint64 total = received == 999 ? 1000 : 100;
        model.append(item(1, QStringLiteral("a"), received, total));
        const QImage cell = paintCell(model.index(0, 2), QSize(width, 44));
        // Corners are rounded: count the full-colour pixels on the middle line,
        // allowing the two antialiased ends.
        const int measured = orangeWidth(cell);
        // For an expected 199 the accepted range is 197 to 199, so a bar measuring the full 200
        // fails.
        QVERIFY2(measured <= orange && measured >= orange - 2,
            qPrintable(QStringLiteral("%1 of %2").arg(measured).arg(orange)));
        // The track is 4 pixels high, vertically centred.
        QCOMPARE(cell.pixelColor(width / 2, 44 / 2 - 3), QColor(Qt::white));
        // Rows 19 and 24 must be white, which leaves rows 20 to 23 for the track.
        QCOMPARE(cell.pixelColor(width / 2, 44 / 2 + 2), QColor(Qt::white));
        // Near the right end, beyond the orange in the partly filled cases, the track itself must
        // still be painted.
        QVERIFY(cell.pixelColor(width - 3, 22) != QColor(Qt::white));
    }

    // Odd rows are light grey and even rows white, in all four columns, so the stripe runs
    // unbroken across the table.
    void stripes()
    {
        DownloadModel model([] { return -1; });
        model.append(item(1, QStringLiteral("a")));
        model.append(item(2, QStringLiteral("b")));
        model.append(item(3, QStringLiteral("c")));
        for (int row = 0; row < 3; ++row) {
            for (int column : { 0, 1, 2, 3 }) {
                const QImage cell = paintCell(model.index(row, column), QSize(200, 44));
                // Top-left corner: outside the text and the bar.
                const QColor corner = cell.pixelColor(1, 1);
                if (row == 1)
                    QCOMPARE(corner, QColor(248, 248, 248));
                else
                    QCOMPARE(corner, QColor(Qt::white));
            }
        }
    }

    void contactRows_data()
    {
        QTest::addColumn<bool>("english");
        QTest::newRow("chinese") << false;
        QTest::newRow("english") << true;
    }
    void contactRows()
    {
        QFETCH(bool, english);
        QTranslator translator;
        if (english) {
            QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
            QCoreApplication::installTranslator(&translator);
        }
        auto store = QSharedPointer<QSettings>::create(_dir.filePath("contact.ini"), QSettings::IniFormat);
        // Written for both languages, because the file in _dir outlives a data row and would
        // otherwise keep the previous value. It is set before Settings is built on the same store.
        store->setValue("UseEnglish", english ? 1 : 0);
        Settings settings(_dir.filePath("system.ini"), store);
        ContactPageUI page(nullptr, settings);
        page.show();
        QList<TonvaleUI::TitileButton *> visible;
        // The order of these names fixes the positions used below: visible.at(0) is the first of
        // them that is shown. The page must already be shown, since isVisible is false for
        // children of a hidden window.
        for (const char *name : { "btn_download", "btn_malvero", "pushButton_3", "pushButton" }) {
            auto *row = page.findChild<TonvaleUI::TitileButton *>(name);
            QVERIFY(row);
            QCOMPARE(row->height(), 80);
            if (row->isVisible())
                visible << row;
        }
        // English drops the contact row, which is why a fourth title is checked only in Chinese.
        QCOMPARE(visible.size(), english ? 3 : 4);
        QCOMPARE(visible.at(0)->title(), english ? QStringLiteral("Download link") : QStringLiteral("下载地址"));
        QCOMPARE(visible.at(0)->hint(), english ? QStringLiteral("Click to proceed") : QStringLiteral("点击前往"));
        QCOMPARE(
            visible.at(1)->title(), english ? QStringLiteral("Official website address") : QStringLiteral("官网地址"));
        QCOMPARE(visible.at(2)->title(), english ? QStringLiteral("All rights reserved") : QStringLiteral("版权所有"));
        QVERIFY(visible.at(2)->hint().isEmpty());
        if (!english)
            QCOMPARE(visible.at(3)->title(), QStringLiteral("联系我们"));

        // The two address rows open what they show.
        UrlCatcher catcher;
        // While this is set, https addresses go to the catcher and no browser is started.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        visible.at(0)->click();
        visible.at(1)->click();
        visible.at(2)->click();
        // Unset before the comparison, because a failing QCOMPARE returns at once and would leave
        // the handler pointing at a destroyed catcher.
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl(visible.at(0)->text()), QUrl(visible.at(1)->text()) }));
        QVERIFY(visible.at(1)->text().contains(english ? ".com" : ".cn"));
        QCoreApplication::removeTranslator(&translator);
    }
};

// Supplies main with the application object that widgets need. The moc file is included below
// because the Q_OBJECT classes are defined in this source file, not in a header.
QTEST_MAIN(TestInfoPages)
#include "tst_infopages.moc"
