// A state that lasts is logged when it starts, at most every repeatSecs
// while it lasts, and when it ends with how long it held.
#include "Util/logthrottle.h"

#include <QTest>

class TestLogThrottle : public QObject
{
    Q_OBJECT

private slots:
    // Ticks at the given seconds after 10:00 (an "end" ends the state there);
    // the ticks that are due a line.
    void linesDue_data()
    {
        QTest::addColumn<int>("repeatSecs");
        QTest::addColumn<QStringList>("ticks");
        QTest::addColumn<QStringList>("due");
        QTest::newRow("steady: the start only")
            << 0 << QStringList { "0", "1", "2", "3", "86400" } << QStringList { "0" };
        QTest::newRow("again after it ended")
            << 0 << QStringList { "0", "1", "end 2", "3", "4" } << QStringList { "0", "end 2", "3" };
        QTest::newRow("an end without a start is no line") << 0 << QStringList { "end 0", "end 1" } << QStringList {};
        QTest::newRow("hourly") << 3600 << QStringList { "0", "1", "3599", "3600", "7199", "7200" }
                                << QStringList { "0", "3600", "7200" };
        QTest::newRow("clock set back: a line at once")
            << 3600 << QStringList { "100", "200", "50", "60" } << QStringList { "100", "50" };
    }

    void linesDue()
    {
        QFETCH(int, repeatSecs);
        QFETCH(QStringList, ticks);
        QFETCH(QStringList, due);
        const QDateTime start(QDate(2026, 12, 15), QTime(10, 0));
        LogThrottle throttle(repeatSecs);
        QStringList logged;
        for (const QString &tick : ticks) {
            const bool end = tick.startsWith("end ");
            const QDateTime at = start.addSecs(tick.section(' ', -1).toInt());
            if (end ? throttle.end(at) : throttle.hold(at))
                logged << tick;
        }
        QCOMPARE(logged, due);
    }

    void tellsHowLongItHeld()
    {
        const QDateTime start(QDate(2026, 12, 15), QTime(10, 0));
        LogThrottle throttle;
        QVERIFY(!throttle.holding());
        for (int s = 0; s < 5; ++s)
            throttle.hold(start.addSecs(s));
        QVERIFY(throttle.holding());
        QCOMPARE(throttle.heldTicks(), 5);
        QCOMPARE(throttle.heldSecs(), 4);
        QVERIFY(throttle.end(start.addSecs(21600)));
        QVERIFY(!throttle.holding());
        QCOMPARE(throttle.heldSecs(), 21600);
        QCOMPARE(throttle.heldTicks(), 5);
        // A new start counts afresh.
        QVERIFY(throttle.hold(start.addSecs(30000)));
        QCOMPARE(throttle.heldTicks(), 1);
        QCOMPARE(throttle.heldSecs(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_logthrottle.moc"
