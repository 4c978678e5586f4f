// Unbinding through the dialog against the local demo platform: a wrong
// password is refused with red borders, the right account unbinds the device
// on the platform and the program's event loops end with -1 one second later
// (the launcher then starts the player again).

#include "HttpInterface/networkthread.h"
#include "PlayContorller/messagesingalsender.h"
#include "Settings/settings.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "UI/uifonts.h"
#include "UI/widgets/offlinebutton.h"
#include "demoplatform.h"
#include "platformstate.h"
#include "testservices.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestUnbindE2e : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    QTemporaryDir _dir;
    std::unique_ptr<DemoPlatform> _platform;
    QScopedPointer<Settings> _settings;
    QString _mac;

private slots:
    void initTestCase()
    {
        _services = std::make_unique<TestServices>();
        QVERIFY(_dir.isValid());
        TonvaleUI::installFontSubstitutes();
        // The dialogs' interface objects use the services' network thread.
        _services->app().network().setWaitScale(0.001);
        DemoPlatform::Options options;
        options.httpPort = 0;
        options.gatewayPort = 0;
        options.stateFolder = _dir.filePath("platform");
        options.scenarioPath = QStringLiteral(TONVALE_SOURCE_DIR "/tests/DemoPlatform/scenario.json");
        options.speech = false;
        _platform = std::make_unique<DemoPlatform>(options);
        QString error;
        QVERIFY2(_platform->start(&error), qPrintable(error));

        QSettings ini(_dir.filePath("system.ini"), QSettings::IniFormat);
        ini.setValue("System/HttpServer", _platform->httpUrl());
        ini.setValue("System/HttpRetryCount", 1);
        ini.setValue("System/HttpRetryTime", 1);
        ini.sync();
        auto store = QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat);
        _settings.reset(new Settings(_dir.filePath("system.ini"), store));
        _mac = _settings->getMac();
        // Bound to the store of the account "demo".
        QVERIFY(_platform->state().bind(_mac.toStdString(), 101));
    }

    void cleanupTestCase() { _platform.reset(); }

    // Must stay the last test: after QCoreApplication::exit every further
    // event loop of this process would end at once.
    void unbindThroughTheDialog()
    {
        QWidget top;
        top.resize(916, 616);
        QEventLoop loop;
        auto *dialog = new OfflineDlg(&loop, &top, *_settings, _services->app().network(), _services->app().messages());
        top.show();
        dialog->show();
        QList<QPair<QString, int>> messages;
        connect(&_services->app().messages(), &MessageSingalSender::message, dialog,
            [&messages](
                const QString &text, ToolTipStatus::Status status) { messages << qMakePair(text, int(status)); });
        auto *user = dialog->findChild<QLineEdit *>("le_user");
        auto *pwd = dialog->findChild<QLineEdit *>("le_pwd");
        auto *confirm = dialog->findChild<TonvaleUI::OfflineButton *>("btn_offline");

        QTest::keyClicks(user, "demo");
        QTest::keyClicks(pwd, "wrong");
        confirm->click();
        QTRY_COMPARE(messages.size(), 1);
        QCOMPARE(messages.at(0), qMakePair(QStringLiteral("账号密码错误"), 1));
        QVERIFY(user->property("err").toBool());
        QVERIFY(pwd->property("err").toBool());
        QCOMPARE(_platform->state().report(_mac.toStdString())->at("bound"), nlohmann::json(true));

        pwd->clear();
        QTest::keyClicks(pwd, "demo1234");
        QVERIFY(!pwd->property("err").toBool());
        QVERIFY(user->property("err").toBool());
        confirm->click();
        QElapsedTimer clock;
        clock.start();
        // The opener's local loop ends with the program's exit code.
        const int code = loop.exec();
        QCOMPARE(code, -1);
        QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(1), qMakePair(QStringLiteral("设备解绑成功，即将重启。"), 0));
        QCOMPARE(_platform->state().report(_mac.toStdString())->at("bound"), nlohmann::json(false));
    }
};

QTEST_MAIN(TestUnbindE2e)
#include "tst_unbind_e2e.moc"
