/*
 * Checks the play page, its insert button, the table delegate and the task combo list, partly
 * through widget state and partly by counting pixels in rendered images. Page tests share one
 * PlayViewModels object: they give it a task or row markers, call settle(), then read the page.
 * Delegate tests bypass the page and paint single cells from a small hand-made model. Since the
 * view models outlive each page, cleanup() takes the task away after every test and data row.
 */
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "UI/mainwindow/taskcomboboxview.h"
#include "UI/playPage/insertplaybutton.h"
#include "UI/playPage/playpageui.h"
#include "UI/playPage/playtabledelegate.h"
#include "UI/playPage/playtasktablemodel.h"
#include "UI/playPage/playviewmodels.h"
#include "UI/uifonts.h"
#include "testservices.h"
#include "uitestdata.h"

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest>

using UiTestData::settle;

namespace {
// The accent colour searched for in the playing tag, the animation, the button's top line and the
// current combo row.
const QColor Orange(255, 153, 0);
const QColor TagGrey(229, 229, 229);

// Compares each channel separately and includes the limits. With Orange and a tolerance of 12,
// green may be 141 to 165 and blue 0 to 12, which lets most antialiased edge pixels drop out.
bool near(QRgb pixel, const QColor &colour, int tolerance)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance && qAbs(qGreen(pixel) - colour.green()) <= tolerance
        && qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Clipping keeps pixel() inside the image. An area wholly outside gives an empty rectangle, so
// both loops are skipped and the result is 0.
int count(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 12)
{
    int n = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x)
            n += near(image.pixel(x, y), colour, tolerance) ? 1 : 0;
    return n;
}

// Adds up how far each pixel is from white: white adds 0 and black 255. More or thicker glyph
// strokes raise the sum, which is how bold text is recognised.
int darkness(const QImage &image, const QRect &area)
{
    int sum = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x)
            sum += 255 - qGray(image.pixel(x, y));
    return sum;
}

// Paints one cell at the origin on white, without a view. Whatever the delegate leaves unpainted
// therefore stays white and adds nothing to darkness().
QImage renderCell(QAbstractItemDelegate *delegate, const QModelIndex &index, const QSize &size, const QFont &font)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), size);
    option.font = font;
    option.fontMetrics = QFontMetrics(font);
    option.palette.setColor(QPalette::Text, QColor(0x33, 0x33, 0x33));
    // Selected is set on purpose, so that delegateMarkers() can check that the delegate ignores
    // it.
    option.state = QStyle::State_Enabled | QStyle::State_Selected;
    delegate->paint(&painter, option, index);
    return image;
}

QFont tableFont()
{
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(14);
    return font;
}

// One row of a playlist model with the marker roles.
QStandardItemModel *rowModel(bool playing, bool insert, bool next, int rows = 2)
{
    // Has no parent; the callers take ownership with a QScopedPointer.
    auto *model = new QStandardItemModel(rows, 4);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 4; ++column) {
            auto *item = new QStandardItem;
            // UserRole marks the playing row and UserRole + 2 the next one, both on row 0 only.
            // UserRole + 1 says that the list is an insert list, so all rows carry it.
            item->setData(row == 0 && playing, Qt::UserRole);
            item->setData(insert, Qt::UserRole + 1);
            item->setData(row == 0 && next, Qt::UserRole + 2);
            // Column 1 holds the row number from 1, padded to three digits: row 0 gives "001".
            if (column == 1)
                item->setText(QStringLiteral("%1").arg(row + 1, 3, 10, QLatin1Char('0')));
            // Column 2 has the icon and a one-letter name, short enough that everything right of x
            // = 60 can only be a tag.
            if (column == 2) {
                item->setText(QStringLiteral("A"));
                item->setData(QPixmap(QStringLiteral(":/Tonvale/res/ico_file_music.png")), Qt::DecorationRole);
            }
            model->setItem(row, column, item);
        }
    }
    return model;
}
} // namespace

class TestPlayPage : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    // What the pages show, following the play controller as the window's do.
    std::unique_ptr<PlayViewModels> _view;
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        // Set before the services are created, so that anything reading it during their
        // construction already finds the temporary path.
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath(QStringLiteral("device.ini")).toLocal8Bit());
        _services = std::make_unique<TestServices>();
        // Takes a pointer to the services' play controller, so the services come first. Being
        // declared later, the view models are also destroyed first.
        _view = std::make_unique<PlayViewModels>(&_services->app().play());
        TonvaleUI::installFontSubstitutes();
    }

    void cleanup()
    {
        // An empty task pointer means no current task, the state from which the next test starts.
        _view->showTask(QSharedPointer<stru_Task>());
        settle();
    }

    void tableSetUp()
    {
        PlayPageUI page(*_view);
        auto *playlist = page.findChild<QTableView *>(QStringLiteral("tableView"));
        auto *inserts = page.findChild<QTableView *>(QStringLiteral("tableView_2"));
        QCOMPARE(playlist->model(), _view->playModel());
        QCOMPARE(playlist->selectionModel(), _view->playSelectionModel());
        QCOMPARE(inserts->model(), _view->insertModel());
        QCOMPARE(inserts->selectionModel(), _view->insertSelectionModel());
        QVERIFY(qobject_cast<PlayTableDelegate *>(playlist->itemDelegate()));
        // The outer columns have set widths, 52 + 97 + 69 = 218 pixels, and the name column takes
        // what remains.
        QCOMPARE(playlist->columnWidth(0), 52);
        QCOMPARE(playlist->columnWidth(1), 97);
        QCOMPARE(playlist->columnWidth(3), 69);
        QCOMPARE(playlist->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
        QCOMPARE(playlist->verticalHeader()->defaultSectionSize(), 44);
        QVERIFY(!playlist->showGrid());
        QVERIFY(playlist->verticalHeader()->isHidden());
        QVERIFY(inserts->horizontalHeader()->isHidden());
        // The page is never shown here, so isVisible() would be false for any child. isHidden()
        // tells whether the list itself was hidden.
        QVERIFY(inserts->isHidden());
    }

    void insertButton_data()
    {
        QTest::addColumn<bool>("withTask");
        QTest::addColumn<int>("inserts");
        QTest::addColumn<int>("way");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("mode");
        // The button needs both a current task and at least one insert. A way other than 1 or 2
        // doesn't hide it but puts the number in the text, such as 3 in "无效参数：3".
        QTest::newRow("single") << true << 5 << 1 << true << "单曲插播";
        QTest::newRow("list") << true << 2 << 2 << true << "列表插播";
        QTest::newRow("invalid 3") << true << 1 << 3 << true << "无效参数：3";
        QTest::newRow("invalid 0") << true << 1 << 0 << true << "无效参数：0";
        QTest::newRow("no inserts") << true << 0 << 1 << false << "";
        QTest::newRow("no task") << false << 4 << 1 << false << "";
    }
    void insertButton()
    {
        QFETCH(bool, withTask);
        QFETCH(int, inserts);
        QFETCH(int, way);
        QFETCH(bool, visible);
        QFETCH(QString, mode);

        PlayPageUI page(*_view);
        auto *button = page.findChild<InsertPlayButton *>(QStringLiteral("pushButton"));
        // Built in the "no task" row too, where only its loopResources are used to fill the insert
        // list.
        const auto task = UiTestData::task(11, "09:00", "12:00", 3, inserts, false, way);
        if (withTask) {
            _view->showTask(task);
        } else {
            // Rows in the insert list, but no current task.
            _view->insertModel()->setResources(task->loopResources);
        }
        settle();
        QCOMPARE(!button->isHidden(), visible);
        if (!visible)
            return;
        // The front part is the same for all visible rows; only the ending depends on the way.
        QCOMPARE(button->text(), QStringLiteral("每播放3首时段歌曲，插入2次插播歌曲，") + mode);
        QCOMPARE(button->whatsThis(), QStringLiteral("插播歌单 · %1").arg(inserts));
    }

    void insertListOpensAndCloses()
    {
        PlayPageUI page(*_view);
        page.resize(741, 455);
        page.show();
        auto *button = page.findChild<InsertPlayButton *>(QStringLiteral("pushButton"));
        auto *inserts = page.findChild<QTableView *>(QStringLiteral("tableView_2"));
        _view->showTask(UiTestData::task(12, "09:00", "12:00", 4, 3));
        settle();
        QVERIFY(button->isVisible());
        QVERIFY(!inserts->isVisible());

        // The button is checkable, and its checked state decides whether the insert list is open.
        button->click();
        QVERIFY(button->isChecked());
        QVERIFY(inserts->isVisible());

        // The first argument is a row of the playlist and the second a row of the insert list,
        // with -1 for none. Here insert row 1 plays and row 2 is next.
        _view->showPlaying(-1, 1);
        _view->showNext(-1, 2);
        settle();
        button->click();
        QVERIFY(!button->isChecked());
        QVERIFY(!inserts->isVisible());
        // The summary shows the first marked row of the last change.
        QCOMPARE(button->summaryRow(), 2);
        // The playing mark moves to row 0. This is now the latest change, so the summary goes from
        // row 2 to row 0.
        _view->showPlaying(-1, 0);
        settle();
        QCOMPARE(button->summaryRow(), 0);

        // A task without inserts hides header and list, also when it was open.
        button->click();
        _view->showTask(UiTestData::task(13, "09:00", "12:00", 4, 0));
        settle();
        QVERIFY(!button->isVisible());
        QVERIFY(!inserts->isVisible());
    }

    // The animations run only while what shows them is seen: on a page
    // that is hidden (the window in the tray, another page) they pause.
    void animationsRunOnlyWhileSeen()
    {
        PlayPageUI page(*_view);
        page.resize(741, 455);
        auto *playlist = qobject_cast<PlayTableDelegate *>(
            page.findChild<QTableView *>(QStringLiteral("tableView"))->itemDelegate());
        auto *inserts = qobject_cast<PlayTableDelegate *>(
            page.findChild<QTableView *>(QStringLiteral("tableView_2"))->itemDelegate());
        auto *button = page.findChild<InsertPlayButton *>(QStringLiteral("pushButton"));
        // The page has been built but not shown, so neither animation may run yet.
        QVERIFY(!playlist->isAnimated());
        QVERIFY(!inserts->isAnimated());

        page.show();
        QVERIFY(playlist->isAnimated());
        QVERIFY(!inserts->isAnimated());

        // The header button shows the insert list's summary, with its frame.
        _view->showTask(UiTestData::task(14, "09:00", "12:00", 4, 3));
        settle();
        QVERIFY(button->isVisible());
        QVERIFY(inserts->isAnimated());
        // Opening the list hands the insert animation from the button's summary to the list
        // itself; it must keep running across the change.
        button->click();
        QVERIFY(inserts->isAnimated());

        page.hide();
        QVERIFY(!playlist->isAnimated());
        QVERIFY(!inserts->isAnimated());
        // The list is still open from before the page was hidden, so both animations resume
        // without another click.
        page.show();
        QVERIFY(playlist->isAnimated());
        QVERIFY(inserts->isAnimated());

        // Without insert material neither list nor button shows it.
        _view->showTask(UiTestData::task(15, "09:00", "12:00", 4, 0));
        settle();
        QVERIFY(playlist->isAnimated());
        QVERIFY(!inserts->isAnimated());
    }

    void closedButtonPaintsTheSummary()
    {
        QTableView table;
        // Three insert rows with row 0 playing. The marks are set before the button is attached,
        // so it has had no change signal for them.
        QScopedPointer<QStandardItemModel> model(rowModel(true, true, false, 3));
        table.setModel(model.data());
        table.setItemDelegate(new PlayTableDelegate(&table));
        table.setColumnWidth(0, 52);
        table.setColumnWidth(1, 97);
        table.setColumnWidth(3, 69);
        InsertPlayButton button;
        button.setCheckable(true);
        button.resize(600, 32);
        button.setView(&table);
        QImage empty(button.size(), QImage::Format_RGB32);
        button.render(&empty);
        // The top line must be exactly Orange across all 600 pixels, hence the tolerance of 0.
        QCOMPARE(count(empty, QRect(0, 0, 600, 1), Orange, 0), 600);
        // Although the model already has a playing row, no summary is painted before the first
        // dataChanged. The area starts below the orange line and leaves out the last 40 pixels.
        QCOMPARE(count(empty, QRect(0, 4, 560, 28), Orange), 0);

        // Sent by hand in place of a real change. It covers rows 0 to 2, and the first marked one,
        // row 0, becomes the summary.
        emit model->dataChanged(model->index(0, 0), model->index(2, 3));
        QCOMPARE(button.summaryRow(), 0);
        QImage summary(button.size(), QImage::Format_RGB32);
        button.render(&summary);
        // The orange "playing" tag after the name, and the row number.
        QVERIFY(count(summary, QRect(52 + 97 + 60, 4, 200, 26), Orange) > 20);
        QVERIFY(darkness(summary, QRect(52, 4, 97, 26)) > 0);
    }

    void delegateMarkers_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("insert");
        QTest::addColumn<bool>("next");
        QTest::addColumn<bool>("orangeTag");
        QTest::addColumn<bool>("greyTag");
        QTest::addColumn<bool>("animation");
        // The animation follows the playing mark, the grey tag the next mark. The orange tag needs
        // both playing and insert, so a playing row of the playlist shows the animation without a
        // tag.
        QTest::newRow("playlist playing") << true << false << false << false << false << true;
        QTest::newRow("playlist next") << false << false << true << false << true << false;
        QTest::newRow("insert playing") << true << true << false << true << false << true;
        QTest::newRow("insert playing and next") << true << true << true << true << true << true;
        QTest::newRow("insert next") << false << true << true << false << true << false;
        QTest::newRow("plain") << false << false << false << false << false << false;
    }
    void delegateMarkers()
    {
        QFETCH(bool, playing);
        QFETCH(bool, insert);
        QFETCH(bool, next);
        QFETCH(bool, orangeTag);
        QFETCH(bool, greyTag);
        QFETCH(bool, animation);

        QScopedPointer<QStandardItemModel> model(rowModel(playing, insert, next));
        PlayTableDelegate delegate;
        // The animation's frame may not be there at once; painting column 0 without it would leave
        // no orange to find.
        QTRY_VERIFY(!delegate.currentMoviePixmap().isNull());
        const QFont font = tableFont();
        const QImage name = renderCell(&delegate, model->index(0, 2), QSize(500, 44), font);
        // Right of the icon and the one-letter name: only tags.
        const QRect tags(60, 0, 440, 44);
        // The count is turned into yes or no at 20 pixels, so a few stray edge pixels don't pass
        // for a tag.
        QCOMPARE(count(name, tags, Orange) > 20, orangeTag);
        QCOMPARE(count(name, tags, TagGrey, 6) > 20, greyTag);
        // Never drawn as selected, even though the option says so.
        QCOMPARE(count(name, QRect(0, 0, 500, 44), QColor(0x30, 0x8C, 0xC6), 40), 0);

        const QImage first = renderCell(&delegate, model->index(0, 0), QSize(52, 44), font);
        QCOMPARE(count(first, first.rect(), Orange) > 4, animation);

        // The playing row is bold: the same text is darker.
        QScopedPointer<QStandardItemModel> plain(rowModel(false, insert, false));
        const int weight
            = darkness(renderCell(&delegate, model->index(0, 1), QSize(97, 44), font), QRect(0, 0, 97, 44));
        const int normal
            = darkness(renderCell(&delegate, plain->index(0, 1), QSize(97, 44), font), QRect(0, 0, 97, 44));
        // Bold must add more than a tenth: with a normal sum of 1000, the row has to exceed 1100.
        // For rows that aren't playing, the same comparison must fail.
        QCOMPARE(weight > normal * 11 / 10, playing);
    }

    void delegateStripes()
    {
        QScopedPointer<QStandardItemModel> model(rowModel(false, false, false));
        PlayTableDelegate delegate;
        // Column 3 has no text in this model, so the middle of the cell shows the bare row
        // background.
        const QImage even = renderCell(&delegate, model->index(0, 3), QSize(69, 44), tableFont());
        const QImage odd = renderCell(&delegate, model->index(1, 3), QSize(69, 44), tableFont());
        QCOMPARE(even.pixel(30, 22), qRgb(255, 255, 255));
        QCOMPARE(odd.pixel(30, 22), qRgb(248, 248, 248));
    }

    void nextTagTexts()
    {
        PlayTableDelegate delegate;
        QImage image(400, 44, QImage::Format_RGB32);
        QPainter painter(&image);
        painter.setFont(tableFont());
        // One width serves all three tag texts, so it has to be that of the longest in the given
        // font.
        const int width = delegate.tagWidth(tableFont());
        const QFontMetrics metrics(tableFont());
        QCOMPARE(width,
            qMax(metrics.horizontalAdvance(QStringLiteral("正在插播")),
                qMax(metrics.horizontalAdvance(QStringLiteral("即将插播")),
                    metrics.horizontalAdvance(QStringLiteral("即将播放")))));
    }

    void longNameKeepsTagsInTheCell()
    {
        QScopedPointer<QStandardItemModel> model(rowModel(true, true, true));
        // Eighty full-width characters at 14 pixels need about 1120 pixels in a cell of 400, so
        // the name must give way to both tags.
        model->item(0, 2)->setText(QString(80, QChar(0x97F3)));
        PlayTableDelegate delegate;
        const QImage cell = renderCell(&delegate, model->index(0, 2), QSize(400, 44), tableFont());
        // The grey tag ends inside the cell.
        int rightmost = -1;
        // Scans the middle line of the cell for the last grey pixel. If there is none, rightmost
        // stays -1 and the check fails.
        for (int x = 0; x < 400; ++x)
            if (near(cell.pixel(x, 22), TagGrey, 6))
                rightmost = x;
        QVERIFY2(rightmost > 200 && rightmost < 400, qPrintable(QString::number(rightmost)));
    }

    void rowsIgnoreTheMouse()
    {
        PlayPageUI page(*_view);
        page.resize(741, 455);
        page.show();
        _view->showTask(UiTestData::task(14, "09:00", "12:00", 5, 0));
        // Marking playlist row 1 as playing also makes it the current row, which gives the clicks
        // below something to disturb.
        _view->showPlaying(1, -1);
        settle();
        auto *playlist = page.findChild<QTableView *>(QStringLiteral("tableView"));
        QCOMPARE(playlist->currentIndex().row(), 1);
        const QRect row3 = playlist->visualRect(playlist->model()->index(3, 1));
        // Sent to the viewport, because visualRect() uses its coordinates and an item view
        // receives its mouse input there.
        QTest::mouseClick(playlist->viewport(), Qt::LeftButton, Qt::NoModifier, row3.center());
        QTest::mouseDClick(playlist->viewport(), Qt::LeftButton, Qt::NoModifier, row3.center());
        QCOMPARE(playlist->currentIndex().row(), 1);
    }

    void overlayScrollBar()
    {
        PlayPageUI page(*_view);
        page.resize(741, 455);
        page.show();
        auto *playlist = page.findChild<QTableView *>(QStringLiteral("tableView"));
        QScrollBar *bar = playlist->verticalScrollBar();
        // Two rows of 44 pixels fit the page easily, while the 40 rows used next need 1760 and
        // must bring up the scroll bar.
        _view->showTask(UiTestData::task(15, "09:00", "12:00", 2, 0));
        settle();
        QTRY_VERIFY(!bar->isVisible());
        QCOMPARE(bar->maximum(), 0);
        _view->showTask(UiTestData::task(16, "09:00", "12:00", 40, 0));
        settle();
        QTRY_VERIFY(bar->isVisible());
        // It floats over the rows, below the header.
        QCOMPARE(bar->parentWidget(), playlist);
        QVERIFY(bar->geometry().top() >= playlist->horizontalHeader()->geometry().bottom());
        // QRect::right() is left + width - 1, so width() - 1 is the table's last pixel column.
        QCOMPARE(bar->geometry().right(), playlist->width() - 1);
    }

    void comboView()
    {
        TaskComboBoxView view;
        QCOMPARE(view.width(), 400);
        // At 32 pixels a row, 240 pixels show seven and a half rows before the list has to scroll.
        QCOMPARE(view.maximumHeight(), 240);
        QCOMPARE(view.selectionMode(), QAbstractItemView::NoSelection);
        auto *delegate = qobject_cast<TaskComboBoxViewDelegate *>(view.itemDelegate());
        QVERIFY(delegate);
        QCOMPARE(delegate->sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(0, 32));
    }

    void comboRows()
    {
        TaskComboBoxViewModel model;
        const QList<QSharedPointer<stru_Task>> tasks { UiTestData::task(21, "09:00", "12:00", 3, 2),
            UiTestData::task(22, "12:00", "18:00", 1, 0, true), UiTestData::task(23, "18:00", "22:00", 2, 0) };
        model.setTasks(tasks);
        // Row 1 becomes the current task, so it should be drawn in orange while row 0 stays free
        // of it.
        model.setCurrentTask(tasks.at(1));
        TaskComboBoxViewDelegate delegate;
        QFont font(QStringLiteral("Microsoft YaHei"));
        font.setPixelSize(14);

        const QImage current = renderCell(&delegate, model.index(1, 0), QSize(400, 32), font);
        const QImage other = renderCell(&delegate, model.index(0, 0), QSize(400, 32), font);
        // Only the left 250 pixels are searched, which leaves out the badges at the right end.
        QVERIFY(count(current, QRect(0, 0, 250, 32), Orange, 20) > 20);
        QCOMPARE(count(other, QRect(0, 0, 250, 32), Orange, 20), 0);

        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 400, 32);
        option.font = font;
        const auto badges = TaskComboBoxViewDelegate::badges(option, model.index(0, 0));
        // The badge adds up both lists of the task: 3 songs and 2 inserts give 5.
        QCOMPARE(badges.countText, QStringLiteral("素材 · 5"));
        // Counted from option.rect.right(), which is 399: the mode badge covers x = 359 to 394
        // and, with 5 pixels above and below its 22, is centred in the row.
        QCOMPARE(badges.mode, QRect(399 - 40, 5, 36, 22));
        // The count badge ends just before x = 355, leaving a gap of 4 pixels to the mode badge.
        QCOMPARE(badges.count.right() + 1, 399 - 44);
        // Both badges are filled light grey, and carry grey text.
        for (const QRect &badge : { badges.mode, badges.count }) {
            // Three pixels in from the left edge at half height, where the fill is expected and
            // not the text.
            QCOMPARE(other.pixel(badge.left() + 3, badge.center().y()), qRgb(247, 247, 247));
            // The tolerance accepts 87 to 167 per channel, so the 247 fill and the white row
            // aren't counted as text.
            QVERIFY(count(other, badge, QColor(127, 127, 127), 40) > 5);
        }
    }
};

QTEST_MAIN(TestPlayPage)
#include "tst_playpage.moc"
