/*
 * Runs the helpers for network text on tables of inputs: two scanners that measure raw JSON bytes,
 * two functions that mask identifiers, and one that makes text fit for a log line. Each slot
 * ending in _data fills the rows for the slot of the same name, and no state passes between rows.
 * Several rows are hostile or broken on purpose, since the helpers must give a defined answer for
 * these too.
 */
#include "Util/util.h"

#include <QTest>

#include <string>

// The bounds and log helpers every reader of network text goes through.
class TestNetworkText : public QObject
{
    Q_OBJECT

private slots:
    void jsonDepth_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("depth");

        QTest::newRow("scalar") << QByteArray("42") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("flat object") << QByteArray("{\"a\":1,\"b\":\"x\"}") << 1;
        // The openers count up as { data{ list[ { r[ {, which makes six; closers only lower the
        // current level, and the result is the deepest one reached.
        QTest::newRow("document") << QByteArray("{\"data\":{\"list\":[{\"r\":[{\"id\":1}]}]}}") << 6;
        QTest::newRow("brackets inside strings") << QByteArray("{\"a\":\"[[[{{{\",\"b\":\"]]]\"}") << 1;
        QTest::newRow("escaped quote in string") << QByteArray("{\"a\":\"\\\"[[[\",\"b\":[1]}") << 2;
        // The string holds one escaped backslash, so the quote after it ends the string. Taken for
        // an escaped quote, it would hide the later brackets and give 1 instead of 3.
        QTest::newRow("escaped backslash ends string") << QByteArray("[\"\\\\\",[[1]]]") << 3;
        QTest::newRow("siblings do not add up") << QByteArray("[[1],[2],[3]]") << 2;
        // Closers at level zero must not take the count below it, or the two openers after them
        // would go unnoticed.
        QTest::newRow("stray closers first") << QByteArray("]]]][[") << 2;
        QTest::newRow("unclosed") << QByteArray("[[[[") << 4;
        QTest::newRow("at the limit") << (QByteArray(64, '[') + QByteArray(64, ']')) << 64;
        // The result is one more than the limit, not 100000: that is enough to refuse the text,
        // and the rest need not be read.
        QTest::newRow("over the limit stops counting") << QByteArray(100000, '[') << 65;
        QTest::newRow("deep objects") << QByteArray(100000, '{') << 65;
    }
    void jsonDepth()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, depth);
        QCOMPARE(Util::jsonDepth(text.constData(), static_cast<size_t>(text.size())), depth);
        // Both overloads must agree with the count: 64 is still allowed, 65 is not. The rows hold
        // these numbers literally, so they have to move with kMaxJsonDepth.
        QCOMPARE(Util::jsonDepthAllowed(text), depth <= Util::kMaxJsonDepth);
        QCOMPARE(Util::jsonDepthAllowed(text.toStdString()), depth <= Util::kMaxJsonDepth);
    }

    // The values of arrays under the given keys, counted on the text.
    void jsonArrayValues_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("none") << QByteArray("{\"a\":[1,2]}") << 0;
        // Only the four direct entries of "r" count; the two in "n" and the one in "list" sit
        // under names not asked for.
        QTest::newRow("objects and scalars")
            << QByteArray("{\"list\":[{\"r\":[{\"id\":1,\"n\":[9,9]},2,\"x\",null]}]}") << 4;
        // One value in the first "r", three in "s" and none in the empty "r" make four; the two
        // entries of "t" do not count.
        QTest::newRow("both names, at any depth") << QByteArray("{\"r\":[1],\"t\":[{\"s\":[1,2,3]},{\"r\":[]}]}") << 4;
        QTest::newRow("a name as a value or in a string is not a list")
            << QByteArray("{\"a\":\"r\",\"b\":\"\\\"r\\\":[1]\",\"r\":5}") << 0;
        QTest::newRow("an array inside an array is not named") << QByteArray("[[1,2],{\"q\":[[1]]}]") << 0;
        // The comma after 2 announces a value that never comes, so it adds nothing.
        QTest::newRow("broken text counts up to the fault") << QByteArray("{\"r\":[1,2,}") << 2;
        QByteArray many = "{\"s\":[";
        for (int i = 0; i < 100000; ++i)
            many += i ? ",{}" : "{}";
        QTest::newRow("100 000 entries") << (many + "]}") << 100000;
    }
    void jsonArrayValues()
    {
        QFETCH(QByteArray, text);
        // The names are fixed for all rows, so "r" and "s" in the texts are the lists that count.
        QFETCH(int, count);
        QCOMPARE(Util::jsonArrayValues(text.constData(), static_cast<size_t>(text.size()), { "r", "s" }),
            static_cast<size_t>(count));
    }

    void maskId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("masked");

        QTest::newRow("device identifier") << "0123456789ABCDEF0123456789ABCDEF"
                                           << "012345****";
        QTest::newRow("seven characters") << "ABCDEFG"
                                          << "ABCDEF****";
        // Six characters are what a longer identifier shows, so here they would give away the
        // whole of it. The mask has four stars whatever the length.
        QTest::newRow("six characters") << "ABCDEF"
                                        << "****";
        QTest::newRow("no identifier yet") << "-1"
                                           << "****";
        QTest::newRow("empty") << ""
                               << "****";
    }
    void maskId()
    {
        QFETCH(QString, id);
        QFETCH(QString, masked);
        QCOMPARE(Util::maskId(id), masked);
    }

    void maskIdIn_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("masked");

        const QString id = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        QTest::newRow("in a URL") << "ws://h/connect?deviceId=" + id + "&deviceType=tonvale" << id
                                  << "ws://h/connect?deviceId=012345****&deviceType=tonvale";
        QTest::newRow("twice") << id + "," + id << id << "012345****,012345****";
        QTest::newRow("absent") << "nothing here" << id << "nothing here";
        // An empty identifier must leave the text alone, because an empty search string matches at
        // every position.
        QTest::newRow("no identifier") << "text"
                                       << ""
                                       << "text";
    }
    void maskIdIn()
    {
        QFETCH(QString, text);
        QFETCH(QString, id);
        QFETCH(QString, masked);
        QCOMPARE(Util::maskIdIn(text, id), masked);
    }

    void logSafe_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("safe");

        QTest::newRow("plain") << "msgType 9001" << 1000 << "msgType 9001";
        QTest::newRow("chinese stays") << QStringLiteral("插播 任务") << 1000 << QStringLiteral("插播 任务");
        QTest::newRow("forged line") << "ok\n2024-01-01 [warning] forged\r\n"
                                     << 1000 << "ok\\n2024-01-01 [warning] forged\\r\\n";
        // The zero character is appended as a QChar, since a C string literal would end at it.
        QTest::newRow("tab and controls")
            << QString("a\tb") + QChar(0x1B) + "[31m" + QChar(0) + QChar(0x7F) << 1000 << "a\\tb\\x1B[31m\\x00\\x7F";
        QTest::newRow("unicode line ends")
            << QString("a") + QChar(0x2028) + "b" + QChar(0x85) << 1000 << "a\\u2028b\\u0085";
        QTest::newRow("cut with size") << QString(1500, 'x') << 1000 << QString(1000, 'x') + "...(1500 characters)";
        QTest::newRow("exactly the limit") << QString(10, 'y') << 10 << QString(10, 'y');
    }
    void logSafe()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, safe);
        QCOMPARE(Util::logSafe(text, limit), safe);
    }

    // Bytes from the network: only the start of a long text is decoded, and
    // the note gives the whole size in bytes.
    void logSafeBytes_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("safe");

        QTest::newRow("short utf-8 is not cut") << QByteArray("插播\n") << QStringLiteral("插播\\n");
        // The limit counts characters before escaping: 1000 newlines become 2000 characters of
        // output, and the note gives 64 * 1024 * 1024 = 67108864 bytes.
        QTest::newRow("64 MiB") << QByteArray(64 * 1024 * 1024, '\n')
                                << QStringLiteral("\\n").repeated(1000) + QStringLiteral("...(67108864 bytes)");
    }
    void logSafeBytes()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, safe);
        // No limit is passed, so this also pins the default of 1000 for both byte overloads.
        QCOMPARE(Util::logSafe(utf8), safe);
        QCOMPARE(Util::logSafe(utf8.toStdString()), safe);
    }
};

QTEST_GUILESS_MAIN(TestNetworkText)
#include "tst_networktext.moc"
