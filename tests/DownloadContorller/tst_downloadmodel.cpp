/*
 * Checks the table model behind the download queue: which items it accepts, the order it gives
 * them, the text of its cells and what it refuses. The tests build small items by hand and need
 * neither a server nor a view. Two inputs are supplied from outside to make results repeatable:
 * the task now playing, through a function handed to the model, and the time, through Clock.
 * Reading items can reorder the queue, so order() counts model resets as well as comparing the
 * rows.
 */
#include "DownloadContorller/downloadmodel.h"
#include "Util/clock.h"

#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

namespace {

constexpr qint64 MB = 1024 * 1024;

QSharedPointer<DownloadItem> item(int taskId, int id, const QString &url, const QString &name = QString())
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->url = url;
    // Without a name the URL serves as one, so in tests that pass only a URL both texts are equal.
    resource->name = name.isEmpty() ? url : name;
    auto result = QSharedPointer<DownloadItem>::create();
    result->taskId = taskId;
    result->resource = resource;
    return result;
}

// Goes through itemAt(), which first brings the queue in order when needed, so the list shows the
// sorted order and not the order of appending.
QStringList urls(DownloadModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.itemAt(row)->resource->url;
    return result;
}

} // namespace

class TestDownloadModel : public QObject
{
    Q_OBJECT

private:
    // -1 means that nothing is playing. Only order() changes it, and cleanup() does not reset it.
    int _currentTask = -1;

    std::function<int()> currentTask()
    {
        return [this] { return _currentTask; };
    }

private slots:
    // Runs after each test and each data row, so the fixed time set by cells() does not leak into
    // the next one.
    void cleanup() { Clock::setSource({}); }

    void sameResourceQueuedOnce()
    {
        DownloadModel model(currentTask());
        model.append(item(1, 5, "http://h/5"));
        // Same resource id 5 under another task and another URL: the id alone decides, so this
        // item is dropped and three appends leave two rows.
        model.append(item(2, 5, "http://h/5-again"));
        model.append(item(2, 6, "http://h/6"));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.queuedCount(), 2);
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QCOMPARE(model.resourceIds(), (QSet<int> { 5, 6 }));

        // Removed, it may be queued again.
        QVERIFY(model.removeRows(model.rowOfResource(5), 1));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.resourceIds(), QSet<int> { 6 });
        model.append(item(2, 5, "http://h/5"));
        QCOMPARE(model.rowCount(), 2);
    }

    // Items of the playing task come first: with task 7 that is z, ahead of a and b of task 3.
    // Within task 3, a precedes b although b was appended first.
    void order_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("task 7 playing") << 7 << QStringList { "z", "a", "b" };
        QTest::newRow("task 3 playing") << 3 << QStringList { "a", "b", "z" };
        QTest::newRow("nothing playing") << -1 << QStringList { "a", "b", "z" };
    }

    void order()
    {
        QFETCH(int, current);
        QFETCH(QStringList, expected);
        DownloadModel model(currentTask());
        model.append(item(3, 1, "b"));
        model.append(item(7, 2, "z"));
        model.append(item(3, 3, "a"));
        // Set only after the items are in, so the model has to ask for the current task when it is
        // read, not when an item is appended.
        _currentTask = current;
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QCOMPARE(model.itemAt(0)->resource->url, expected.first());
        // The append order b, z, a matches none of the expected lists, so the first read causes
        // exactly one reset in every row.
        QCOMPARE(reset.count(), 1);
        QCOMPARE(urls(model), expected);
        // In order already: the view is not reset again.
        model.itemAt(0);
        QCOMPARE(reset.count(), 1);
        QVERIFY(model.itemAt(3).isNull());
        QVERIFY(model.itemAt(-1).isNull());
    }

    void cells_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("startedSecondsAgo"); // -1: not started
        QTest::addColumn<QString>("progressText");
        QTest::addColumn<double>("percent");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<bool>("retrying"); // failed; waits to be tried again

        // The percentage comes from the byte counts, not from the shortened text: 1.5 / 12.3 is
        // 12.195 %, while 1.5 / 12 would give 12.5 %.
        QTest::newRow("1.5 MB of about 12.3 MB, waiting")
            << qint64(1.5 * MB) << qint64(12.3 * MB) << -1 << "1.5MB/12MB" << 12.195 << "等待" << false;
        // The expected speeds fit the elapsed seconds plus one: 1.5 MB / (2 + 1) is 0.5 MB/s, and
        // in the "done" row 3 MB / (0 + 1) is 3 MB/s. A download that has just started thus does
        // not divide by zero.
        QTest::newRow("started 2 s ago") << qint64(1.5 * MB) << qint64(12.3 * MB) << 2 << "1.5MB/12MB" << 12.195
                                         << "0.5MB/s" << false;
        // A total of 0 must give 0 percent rather than a division by zero.
        QTest::newRow("nothing known yet") << qint64(0) << qint64(0) << -1 << "0MB/0MB" << 0.0 << "等待" << false;
        QTest::newRow("done") << qint64(3 * MB) << qint64(3 * MB) << 0 << "3MB/3MB" << 100.0 << "3MB/s" << false;
        // A start time is set here as well; the pending retry has to win over the speed.
        QTest::newRow("failed after 1.5 MB, waiting to retry")
            << qint64(1.5 * MB) << qint64(12.3 * MB) << 2 << "1.5MB/12MB" << 12.195 << "等待重试" << true;
    }

    void cells()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, startedSecondsAgo);
        const QDateTime now(QDate(2024, 5, 6), QTime(10, 0, 0));
        Clock::setSource([now] { return now; });

        DownloadModel model(currentTask());
        model.append(item(1, 9, "http://h/9", "Song nine"));
        QVERIFY(model.setData(model.index(0, 0), total, DownloadModel::TotalRole));
        QVERIFY(model.setData(model.index(0, 0), received, DownloadModel::ReceivedRole));
        // Without a start time the speed column shows the waiting text instead of a number.
        if (startedSecondsAgo >= 0)
            QVERIFY(model.setData(model.index(0, 0), now.addSecs(-startedSecondsAgo), DownloadModel::StartedRole));
        QFETCH(bool, retrying);
        if (retrying)
            QVERIFY(model.setData(model.index(0, 0), now.addSecs(30), DownloadModel::RetryAtRole));

        QCOMPARE(model.data(model.index(0, 0)).toString(), QString("Song nine"));
        QCOMPARE(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), QString("Song nine"));
        QTEST(model.data(model.index(0, 1)).toString(), "progressText");
        QFETCH(double, percent);
        // The expected value is rounded to three decimals, so a small tolerance is needed.
        QVERIFY(qAbs(model.data(model.index(0, 2)).toDouble() - percent) < 0.01);
        QTEST(model.data(model.index(0, 3)).toString(), "speed");
        // Only the name column has a tooltip. The checks below cover a column past the fourth, a
        // row past the single item and an invalid index, which all read as an invalid QVariant.
        QVERIFY(!model.data(model.index(0, 1), Qt::ToolTipRole).isValid());
        QVERIFY(!model.data(model.index(0, 4)).isValid());
        QVERIFY(!model.data(model.index(1, 0)).isValid());
        QVERIFY(!model.data(QModelIndex()).isValid());
    }

    void waitingTextIsTranslated()
    {
        QTranslator translator;
        // Needs the compiled English translation among the program's resources. The same cell
        // reads "等待" in cells(), where no translator is installed.
        QVERIFY(translator.load(":/Tonvale/translations/tonvale_en.qm"));
        QCoreApplication::installTranslator(&translator);
        DownloadModel model(currentTask());
        model.append(item(1, 9, "http://h/9"));
        const QString text = model.data(model.index(0, 3)).toString();
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(text, QString("Waiting"));
    }

    void headers()
    {
        DownloadModel model(currentTask());
        QCOMPARE(model.columnCount(), 4);
        QVERIFY(!model.headerData(0, Qt::Horizontal).isValid());
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString("下载进度/文件大小"));
        QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QString("进度"));
        // The orientation is vertical here on purpose: the title depends on the section alone.
        QCOMPARE(model.headerData(3, Qt::Vertical).toString(), QString("速度"));
        QVERIFY(!model.headerData(4, Qt::Horizontal).isValid());
    }

    void setDataRejects()
    {
        DownloadModel model(currentTask());
        model.append(item(1, 9, "http://h/9"));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        QTest::ignoreMessage(QtDebugMsg, "role is invalid,role is 300");
        // An unknown role is refused and logged, and no dataChanged() may follow, or views would
        // repaint for nothing.
        QVERIFY(!model.setData(model.index(0, 0), 5, 300));
        QTest::ignoreMessage(QtDebugMsg, "index is invalid,index.row: -1");
        QVERIFY(!model.setData(QModelIndex(), 5, DownloadModel::ReceivedRole));
        QCOMPARE(changed.count(), 0);

        // The values belong to the whole row, so setting one through column 2 reports columns 1 to
        // 3 as changed: progress, percentage and speed. The name in column 0 is left out.
        QVERIFY(model.setData(model.index(0, 2), 5, DownloadModel::ReceivedRole));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex(), model.index(0, 1));
        QCOMPARE(changed.first().at(1).toModelIndex(), model.index(0, 3));
    }

    void removeRowsBounds()
    {
        DownloadModel model(currentTask());
        model.append(item(1, 1, "a"));
        model.append(item(1, 2, "b"));
        QVERIFY(!model.removeRows(-1, 1));
        // With two rows the valid ones are 0 and 1, so 2 is the first one past the end.
        QVERIFY(!model.removeRows(2, 1));
        // The count is cut to what is there: from row 1 only one row remains, so asking for five
        // removes one and still succeeds.
        QVERIFY(model.removeRows(1, 5));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.rowOfResource(1), 0);
        QCOMPARE(model.rowOfResource(2), -1);
    }
};

QTEST_GUILESS_MAIN(TestDownloadModel)
#include "tst_downloadmodel.moc"
