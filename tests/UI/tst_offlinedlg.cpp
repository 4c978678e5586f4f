/*
 * Drives the unbind dialog with key strokes and clicks against a recording server on this machine.
 * Each test builds a Fixture whose private settings name that server, while the network thread and
 * the message hub come from the shared services. The answer shows up as a hub message, as the
 * state of the two fields and the button, and after a success as a call to the exit handler. That
 * handler is replaced for the whole run by one that only notes the call in _exit.
 */
#include "HttpInterface/networkthread.h"
#include "PlayContorller/messagesingalsender.h"
#include "Settings/settings.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "UI/uifonts.h"
#include "UI/widgets/offlinebutton.h"
#include "recordingserver.h"
#include "testservices.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {
// What the replaced exit handler saw. An afterMsec of -1 means it has not been called.
struct Exit
{
    int calls = 0;
    int code = 0;
    qint64 afterMsec = -1;
};
} // namespace

// The exit handler writes to _exit and reads _clock through a captured this, so it is installed in
// initTestCase() and removed in cleanupTestCase(), within the object's life.
class TestOfflineDlg : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    // Private settings pointing at the recording server.
    struct Fixture
    {
        // The order of the members matters: they are destroyed from the last to the first. top
        // goes before loop, settings and server and takes its child dialog along, so the dialog
        // does not outlive what it refers to.
        QTemporaryDir dir;
        RecordingServer server;
        QScopedPointer<Settings> settings;
        QEventLoop loop;
        QWidget top;
        OfflineDlg *dialog = nullptr;
        QList<QPair<QString, int>> messages;

        explicit Fixture(Application &services)
        {
            QSettings ini(dir.filePath("system.ini"), QSettings::IniFormat);
            ini.setValue("System/HttpServer", server.url());
            ini.setValue("System/HttpRetryCount", 1);
            ini.setValue("System/HttpRetryTime", 1);
            // Puts the values on disk before Settings opens the file; ini itself stays open until
            // the constructor ends.
            ini.sync();
            // A device store of its own, so that the identifier sent by the dialog belongs to this
            // fixture's settings and not to the shared services.
            auto store = QSharedPointer<QSettings>::create(dir.filePath("device.ini"), QSettings::IniFormat);
            settings.reset(new Settings(dir.filePath("system.ini"), store));
            top.resize(916, 616);
            dialog = new OfflineDlg(&loop, &top, *settings, services.network(), services.messages());
            top.show();
            dialog->show();
            // The hub is shared by all fixtures. With the dialog as context the connection ends
            // when the dialog is deleted, and the captured this is not used by messages of later
            // tests.
            QObject::connect(&services.messages(), &MessageSingalSender::message, dialog,
                [this](
                    const QString &text, ToolTipStatus::Status status) { messages << qMakePair(text, int(status)); });
        }
        // The children are looked up by object name. Renaming one in the dialog makes its accessor
        // return null, and the tests use the result unchecked.
        QLineEdit *user() { return dialog->findChild<QLineEdit *>("le_user"); }
        QLineEdit *pwd() { return dialog->findChild<QLineEdit *>("le_pwd"); }
        TonvaleUI::OfflineButton *confirm() { return dialog->findChild<TonvaleUI::OfflineButton *>("btn_offline"); }
        QPushButton *cancel() { return dialog->findChild<QPushButton *>("btn_cancel"); }
    };

    // Looks at the painted result, since the err property alone does not show that the style was
    // applied. The pixel is taken at the left edge at half height, away from the corners. A white
    // or grey edge fails the test because its green and blue are as high as its red.
    static bool hasRedBorder(QLineEdit *field)
    {
        field->ensurePolished();
        const QImage image = field->grab().toImage();
        const QColor left = image.pixelColor(0, image.height() / 2);
        return left.red() > 200 && left.green() < 120 && left.blue() < 120;
    }

    Exit _exit;
    // Started by successExitsOneSecondLater() just before its click.
    QElapsedTimer _clock;

private slots:
    void initTestCase()
    {
        _services = std::make_unique<TestServices>();
        TonvaleUI::installFontSubstitutes();
        // The dialogs' interface objects use the services' network thread.
        _services->app().network().setWaitScale(0.001);
        // The handler is static and so serves the dialogs of all tests. Since it only records and
        // returns, the test program lives on and can check the code and the time.
        OfflineDlg::setExitHandler([this](int code) {
            ++_exit.calls;
            _exit.code = code;
            _exit.afterMsec = _clock.elapsed();
        });
    }
    // Runs before each test function, so a count left by one test cannot satisfy the next.
    void init() { _exit = Exit(); }
    void cleanupTestCase() { OfflineDlg::setExitHandler({}); }

    void formAndStart()
    {
        Fixture f(_services->app());
        QCOMPARE(f.dialog->size(), QSize(364, 287));
        // Both fields are still empty, so there is nothing to send.
        QVERIFY(!f.confirm()->isEnabled());
        QCOMPARE(f.pwd()->echoMode(), QLineEdit::Password);
        QCOMPARE(f.user()->placeholderText(), QStringLiteral("请输入账号..."));
        QCOMPARE(f.confirm()->text(), QStringLiteral("确认解绑"));
        QCOMPARE(f.cancel()->text(), QStringLiteral("取消解绑"));
        // The icons sit inside the fields.
        auto *icon = f.user()->findChild<QLabel *>();
        QVERIFY(icon);
        QCOMPARE(icon->geometry(), QRect(16, 12, 16, 16));
        QVERIFY(f.pwd()->findChild<QLabel *>());
    }

    void englishTexts()
    {
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
        // Must come before the Fixture, so that the translator is in place when the dialog sets
        // its texts.
        QCoreApplication::installTranslator(&translator);
        Fixture f(_services->app());
        QCOMPARE(f.dialog->findChild<QLabel *>("lb_offline")->text(), QStringLiteral("Unbind device"));
        QCOMPARE(f.dialog->findChild<QLabel *>("label_2")->text(),
            QStringLiteral("Please enter your MALVERO account password"));
        QCOMPARE(f.user()->placeholderText(), QStringLiteral("Please enter your account..."));
        QCOMPARE(f.pwd()->placeholderText(), QStringLiteral("Please enter your password..."));
        QCOMPARE(f.confirm()->text(), QStringLiteral("Confirm"));
        QCOMPARE(f.cancel()->text(), QStringLiteral("Cancel"));
        // The other tests compare the Chinese texts. Should a check above fail and return early,
        // the QTranslator destructor takes the translator out as well.
        QCoreApplication::removeTranslator(&translator);
    }

    void confirmEnabling()
    {
        Fixture f(_services->app());
        QTest::keyClicks(f.user(), "staff");
        QVERIFY(!f.confirm()->isEnabled());
        QTest::keyClicks(f.pwd(), "x");
        QVERIFY(f.confirm()->isEnabled());
        QTest::keyClick(f.pwd(), Qt::Key_Backspace);
        QVERIFY(!f.confirm()->isEnabled());
        QTest::keyClicks(f.pwd(), "y");
        // clear() emits textChanged but not textEdited, so this also covers text that is changed
        // by the program and not typed.
        f.user()->clear();
        QVERIFY(!f.confirm()->isEnabled());
    }

    void outcomes_data()
    {
        // body is the server's whole answer, sent with HTTP status 200 in all rows, so the outcome
        // is decided by the code in it. Of these failures only the wrong password marks the fields
        // red.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("red");
        QTest::newRow("wrong password") << QByteArray(R"({"code":"1000008"})") << "账号密码错误" << 1 << true;
        QTest::newRow("not under this account")
            << QByteArray(R"({"code":"1000009"})") << "此账号下不存在当前设备" << 1 << false;
        QTest::newRow("parameter") << QByteArray(R"({"code":"-1"})") << "参数错误" << 1 << false;
        QTest::newRow("other code") << QByteArray(R"({"code":"42"})") << "接口异常" << 1 << false;
        // An answer that cannot be parsed ends the same way as an unknown code; it must not leave
        // the dialog waiting.
        QTest::newRow("not json") << QByteArray("<html>") << "接口异常" << 1 << false;
    }
    void outcomes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(bool, red);
        Fixture f(_services->app());
        f.server.setDefaultAnswer({ 200, body.toStdString() });
        QTest::keyClicks(f.user(), "staff");
        QTest::keyClicks(f.pwd(), "secret");
        QVERIFY(!hasRedBorder(f.user()));
        // Holds the answer back until release(). Without it a quick answer could end the sending
        // state before the checks below have looked at it.
        f.server.holdNext();
        f.confirm()->click();
        // Sending: everything disabled, the spinner turning.
        QVERIFY(!f.confirm()->isEnabled());
        QVERIFY(f.confirm()->isLoading());
        QVERIFY(!f.user()->isEnabled());
        QVERIFY(!f.pwd()->isEnabled());
        // The request leaves on another thread, so wait until the server has it before letting the
        // answer go.
        QTRY_VERIFY(f.server.isHolding());
        f.server.release();
        QTRY_COMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages.at(0), qMakePair(message, status));

        // Failed: editable again, the dialog stays open.
        QVERIFY(f.confirm()->isEnabled());
        QVERIFY(!f.confirm()->isLoading());
        QVERIFY(f.user()->isEnabled());
        QVERIFY(f.pwd()->isEnabled());
        QVERIFY(f.dialog->isVisible());
        QCOMPARE(f.user()->property("err").toBool(), red);
        QCOMPARE(f.pwd()->property("err").toBool(), red);
        QCOMPARE(hasRedBorder(f.user()), red);
        QCOMPARE(hasRedBorder(f.pwd()), red);

        // The request carried the account, the digest and the identifier.
        const auto requests = f.server.requests();
        // Exactly one: a refusal from the server is an answer and is not sent again.
        QCOMPARE(int(requests.size()), 1);
        const QJsonObject sent = QJsonDocument::fromJson(QByteArray::fromStdString(requests.at(0).body)).object();
        QCOMPARE(sent.value("userName").toString(), QStringLiteral("staff"));
        QCOMPARE(sent.value("deviceMac").toString(), f.settings->getMac());
        // toHex() gives lower-case digits, and the comparison is case-sensitive, so the letter
        // case of the digest is fixed too.
        QCOMPARE(sent.value("password").toString(),
            QString::fromLatin1(QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex()));

        // Editing one field clears only that field's red border.
        QTest::keyClicks(f.user(), "2");
        QVERIFY(!f.user()->property("err").toBool());
        QVERIFY(!hasRedBorder(f.user()));
        // Each field has its own mark. After typing in the user field the password field must
        // still be red in the wrong-password row, and unmarked as before in the others.
        QCOMPARE(f.pwd()->property("err").toBool(), red);
        QCOMPARE(hasRedBorder(f.pwd()), red);
        QTest::keyClicks(f.pwd(), "2");
        QVERIFY(!hasRedBorder(f.pwd()));
        // None of the failures may lead to the exit.
        QCOMPARE(_exit.calls, 0);
    }

    void successExitsOneSecondLater()
    {
        Fixture f(_services->app());
        f.server.setDefaultAnswer({ 200, R"({"code":"0"})" });
        QTest::keyClicks(f.user(), "staff");
        QTest::keyClicks(f.pwd(), "secret");
        // Started before the click, so the recorded time includes the request as well as the
        // second of waiting.
        _clock.start();
        f.confirm()->click();
        QTRY_COMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages.at(0), qMakePair(QStringLiteral("设备解绑成功，即将重启。"), 0));
        // Succeeded: nothing to edit, the spinner turns until the end.
        QVERIFY(!f.confirm()->isEnabled());
        QVERIFY(f.confirm()->isLoading());
        QVERIFY(!f.user()->isEnabled());
        // Waiting for the call here also keeps a pending exit from arriving during a later test.
        QTRY_COMPARE_WITH_TIMEOUT(_exit.calls, 1, 10000);
        QCOMPARE(_exit.code, -1);
        // A second after the answer (a coarse timer: within 5 %), counted
        // from the click: a slow machine only makes it later.
        QVERIFY2(_exit.afterMsec >= 900, qPrintable(QString::number(_exit.afterMsec)));
    }

    void cancelEndsTheLoop()
    {
        Fixture f(_services->app());
        // Queued now and run once exec() below has started the loop; a click before that would
        // have no running loop to end.
        QTimer::singleShot(0, f.cancel(), &QPushButton::click);
        QCOMPARE(f.loop.exec(), 0);
        QVERIFY(!f.dialog->isVisible());
        // Cancelling sends nothing to the server.
        QCOMPARE(f.server.count(), 0);
    }

    // The card: a white rounded rectangle inside an 8-pixel margin with a
    // shadow around it.
    void painting()
    {
        Fixture f(_services->app());
        QImage image(f.dialog->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        f.dialog->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // At mid-width the card is already opaque two pixels below the top, whereas three pixels
        // from the left edge is still shadow.
        QCOMPARE(image.pixelColor(f.dialog->width() / 2, 2).alpha(), 255);
        const int shadow = image.pixelColor(3, f.dialog->height() / 2).alpha();
        QVERIFY2(shadow > 0 && shadow < 128, qPrintable(QString::number(shadow)));
    }
};

QTEST_MAIN(TestOfflineDlg)
#include "tst_offlinedlg.moc"
