/*
 * Tests the QR pixmap and the register page that shows it, reading the codes back with the
 * external zbarimg program. The QR tests call makeQrPixmap directly. The page tests build a
 * RegisterPageUI, drive it through its child widgets or a settings signal, and then look at label,
 * code, clipboard or emitted signal. They share the Settings object and identifier made in
 * initTestCase, kept in ini files in a temporary folder; bindingCode also rewrites the server
 * entry of that same system.ini.
 */
#include "Settings/settings.h"
#include "UI/registerPage/qrpixmap.h"
#include "UI/registerPage/registerpageui.h"
#include "UI/uifonts.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTranslator>
#include <QtTest>

namespace {
// What a phone's scanner reads from the image; the white margin stands for
// the page around the code.
QString decodeQr(const QPixmap &code, int scale = 1)
{
    // At scale 1 the page's 160 pixel code gives a canvas of 160 + 2 * 16 = 192 pixels; a 49
    // module code at scale 4 gives 49 * 4 + 32 = 228.
    const int margin = 16;
    QImage canvas(code.width() * scale + 2 * margin, code.height() * scale + 2 * margin, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    {
        // The inner block ends the painter before the image is saved.
        QPainter painter(&canvas);
        painter.drawPixmap(QRect(margin, margin, code.width() * scale, code.height() * scale), code);
    }
    static int counter = 0;
    // Process id and counter keep the names apart, both between calls and between test programs
    // running at the same time.
    const QString path = QDir::temp().filePath(
        QStringLiteral("tst_registerpage_%1_%2.png").arg(QCoreApplication::applicationPid()).arg(counter++));
    if (!canvas.save(path))
        return QStringLiteral("<not saved>");
    // The file may go only after zbarimg has ended or the 20 seconds are over. If the program does
    // not start or reads nothing, the result is empty and the caller's comparison fails.
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), path });
    zbar.waitForFinished(20000);
    QFile::remove(path);
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    // The program ends its output with a line break of its own; just that one is cut.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}
} // namespace

class TestRegisterPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TonvaleUI::installFontSubstitutes();
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbar-tools is needed");
        QVERIFY(_dir.isValid());
        // Both ini files lie in the temporary folder, so the test leaves the user's own settings
        // alone.
        _settings.reset(new Settings(_dir.filePath(QStringLiteral("system.ini")),
            QSharedPointer<QSettings>::create(_dir.filePath(QStringLiteral("device.ini")), QSettings::IniFormat)));
        _mac = _settings->getMac();
        QCOMPARE(_mac.size(), 32);
    }

    void qrHasNoQuietZone()
    {
        // Five letters fit the smallest code. Its finder patterns are 7 modules wide, so the right
        // one starts at x = 21 - 7 = 14, and (6, 6) is the inner corner of the left one. The pixel
        // at (7, 7) lies in the white separator next to it.
        const QPixmap code = TonvaleUI::makeQrPixmap(QStringLiteral("HELLO"));
        // Version 1: 21 modules, one pixel each.
        QCOMPARE(code.size(), QSize(21, 21));
        const QImage image = code.toImage();
        // The finder patterns start at the very edge: no white border.
        for (const QPoint &corner : { QPoint(0, 0), QPoint(20, 0), QPoint(0, 20), QPoint(6, 6), QPoint(14, 0) })
            QCOMPARE(image.pixel(corner), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(7, 7), qRgb(255, 255, 255));
        // Pure black and white only: smoothing or a grey tone would show here.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                QVERIFY(image.pixel(x, y) == qRgb(0, 0, 0) || image.pixel(x, y) == qRgb(255, 255, 255));
    }

    void qrRoundTrip_data()
    {
        // The size is the module count, 17 + 4 * version: 21 is version 1, 25 is version 2 and 49
        // is version 8.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("size");
        QTest::newRow("numeric") << "0123456789" << 21;
        QTest::newRow("alphanumeric") << "TONVALE $%*+-./:" << 25;
        QTest::newRow("bytes") << "https://api.tonvale.cn/webview/ravidavazad/index.html#?mac=0&lang=zh-CN" << 49;
        // An empty text still yields a code of the smallest size, but there is nothing to read
        // back, so the round trip is skipped for it.
        QTest::newRow("empty") << "" << 21;
    }
    void qrRoundTrip()
    {
        QFETCH(QString, text);
        QFETCH(int, size);
        const QPixmap code = TonvaleUI::makeQrPixmap(text);
        QCOMPARE(code.width(), size);
        if (!text.isEmpty())
            QCOMPARE(decodeQr(code, 4), text);
    }

    void qrTooLong()
    {
        // Has to be announced before the call; the test also fails if the warning does not come.
        // 4000 bytes are more than the largest QR code can hold, and the result is then a null
        // pixmap.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^makeQrPixmap failed:")));
        QVERIFY(TonvaleUI::makeQrPixmap(QString(4000, QLatin1Char('x'))).isNull());
    }

    void bindingCode_data()
    {
        QTest::addColumn<bool>("english");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("title");
        // Without a server entry the language picks the host; an entry replaces the host but
        // leaves the language parameter alone.
        QTest::newRow("chinese") << false << ""
                                 << "https://api.tonvale.cn"
                                 << "zh-CN"
                                 << "当前设备未注册";
        QTest::newRow("english") << true << ""
                                 << "https://api.tonvale.com"
                                 << "en-US"
                                 << "Device not registered";
        QTest::newRow("chinese, own server") << false << "http://127.0.0.1:8080"
                                             << "http://127.0.0.1:8080"
                                             << "zh-CN"
                                             << "当前设备未注册";
        QTest::newRow("english, own server") << true << "http://127.0.0.1:8080"
                                             << "http://127.0.0.1:8080"
                                             << "en-US"
                                             << "Device not registered";
    }
    void bindingCode()
    {
        QFETCH(bool, english);
        QFETCH(QString, server);
        QFETCH(QString, base);
        QFETCH(QString, lang);
        QFETCH(QString, title);

        // Opens the same file that _settings was built on. Removing the entry makes a row without
        // a server independent of the rows that ran before it.
        QSettings ini(_dir.filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
        if (server.isEmpty())
            ini.remove(QStringLiteral("System/HttpServer"));
        else
            ini.setValue(QStringLiteral("System/HttpServer"), server);
        ini.sync();

        QTranslator translator;
        if (english) {
            QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
            QCoreApplication::installTranslator(&translator);
        }
        // The page must be built while the translator is installed. It is removed before the
        // checks, so the title has to be the one taken at construction.
        RegisterPageUI page(nullptr, *_settings);
        QCoreApplication::removeTranslator(&translator);

        // The three-value arg() fills all places in one pass, so a percent sign inside a value is
        // not taken for a place.
        const QString expected = QStringLiteral("%1/webview/ravidavazad/index.html#?mac=%2&deviceType=tonvale&lang=%3")
                                     .arg(base, _mac, lang);
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("label_mac"))->text(), _mac);
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("label_title1"))->text(), title);

        const QLabel *label = page.findChild<QLabel *>(QStringLiteral("label"));
        const QPixmap shown = label->pixmap(Qt::ReturnByValue);
        QCOMPARE(shown.size(), QSize(160, 160));
        // The code fills the label: dark modules touch its edges.
        const QImage image = shown.toImage();
        // Three corners only: a QR code has no finder pattern at the bottom right, so the colour
        // there depends on the content.
        QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(0, 159), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(159, 0), qRgb(0, 0, 0));
        QCOMPARE(decodeQr(shown), expected);
    }

    void newIdentifierChangesLabelAndCode()
    {
        RegisterPageUI page(nullptr, *_settings);
        const QString mac = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        // Emitted in the settings' place, without storing anything; label and code must have
        // changed by the time emit returns.
        emit _settings->macChanged(mac);
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("label_mac"))->text(), mac);
        const QPixmap shown = page.findChild<QLabel *>(QStringLiteral("label"))->pixmap(Qt::ReturnByValue);
        QCOMPARE(decodeQr(shown), page.bindingUrl(mac));
        // The comparison above would also pass if bindingUrl ignored its argument, so the
        // identifier is looked for in the decoded text too.
        QVERIFY(decodeQr(shown).contains(QStringLiteral("mac=") + mac + QStringLiteral("&")));
    }

    void copyButtonCopiesTheLabel()
    {
        RegisterPageUI page(nullptr, *_settings);
        // Other text goes in first, so that an identifier left by an earlier copy cannot pass the
        // test.
        QApplication::clipboard()->setText(QStringLiteral("something else"));
        page.findChild<QToolButton *>(QStringLiteral("btn_copyMac"))->click();
        QCOMPARE(QApplication::clipboard()->text(QClipboard::Clipboard),
            page.findChild<QLabel *>(QStringLiteral("label_mac"))->text());
        // Nothing else appears: the page has no other top-level window.
        QCOMPARE(QApplication::topLevelWidgets().size(), 1);
    }

    void refreshButtonAsksAgain()
    {
        RegisterPageUI page(nullptr, *_settings);
        // The spy must be connected before the click, as it records only later signals.
        QSignalSpy spy(&page, &RegisterPageUI::restoreRegister);
        page.findChild<QToolButton *>(QStringLiteral("btn_restore"))->click();
        QCOMPARE(spy.count(), 1);
    }

private:
    // Declared before _settings and so destroyed after it: the folder outlives the object that
    // uses its files.
    QTemporaryDir _dir;
    QScopedPointer<Settings> _settings;
    QString _mac;
};

QTEST_MAIN(TestRegisterPage)
#include "tst_registerpage.moc"
