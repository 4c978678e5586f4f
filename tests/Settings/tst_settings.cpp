#include "Settings/settings.h"
#include "Util/util.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTranslator>
#include <atomic>
#include <memory>
#include <vector>

class TestSettings : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;

    QString iniPath() const { return _dir.filePath(QStringLiteral("system.ini")); }
    QString storePath() const { return _dir.filePath(QStringLiteral("device.ini")); }

    std::unique_ptr<Settings> makeSettings(const QString &storePath = QString())
    {
        const QString path = storePath.isEmpty() ? this->storePath() : storePath;
        return std::make_unique<Settings>(iniPath(), QSharedPointer<QSettings>::create(path, QSettings::IniFormat));
    }

    void writeDeviceValue(const QString &key, const QVariant &value)
    {
        QSettings store(storePath(), QSettings::IniFormat);
        store.setValue(key, value);
    }

private slots:
    void init()
    {
        QFile::remove(iniPath());
        QFile::remove(storePath());
    }

    void freshInstallationDefaults()
    {
        auto settings = makeSettings();
        QCOMPARE(settings->getHttpRetryCount(), 5);
        QCOMPARE(settings->getHttpRetryTime(), 1);
        QCOMPARE(settings->getDownloadFilePath(), QCoreApplication::applicationDirPath() + "/music");
        QCOMPARE(settings->getDownloadTempPath(), QString());
        QCOMPARE(settings->getOutputDevice(), QStringLiteral("default"));
        QCOMPARE(settings->getAudioVolume(), 0.5);
        QCOMPARE(settings->getRegistered(), false);
        QCOMPARE(settings->getNeedClear(), false);
        QCOMPARE(settings->getUseEnglish(), false);
        QCOMPARE(settings->getDepId(), 0);
        QCOMPARE(settings->getEnterpriseId(), 0);
        QCOMPARE(settings->getVersion(), QStringLiteral("4.1.4"));
        QVERIFY(settings->getHttpServer().startsWith("https://"));
        QVERIFY(!settings->getHttpServer().endsWith("/"));
        QVERIFY(settings->getWebSocketServer().startsWith("wss://"));
        QVERIFY(settings->getWebSocketServer().endsWith(":8884"));
        QCOMPARE(settings->getWebSocketTokenWord(), QStringLiteral("Tonvale"));

        // Reading defaults never creates the keys.
        QVERIFY(!QFile::exists(iniPath()));
        QVERIFY(!QFile::exists(storePath()));
    }

    void versionNumbersOfTheBuild()
    {
        auto before = makeSettings();
        Settings::setVersionNumbers(4, 1, 5);
        auto after = makeSettings();
        Settings::setVersionNumbers(4, 1, 4);
        QCOMPARE(after->getVersion(), QStringLiteral("4.1.5"));
        // A settings object keeps the version it started with.
        QCOMPARE(before->getVersion(), QStringLiteral("4.1.4"));
        QCOMPARE(makeSettings()->getVersion(), QStringLiteral("4.1.4"));
    }

    void valuesReadBackAsWritten()
    {
        {
            auto settings = makeSettings();
            settings->setDownloadFilePath("/srv/music");
            settings->setDownloadTempPath("/srv/new-music");
            settings->setOutputDevice("Speakers (USB)");
            settings->setAudioVolume(0.25);
            settings->setNeedClear(true);
            settings->setRegistered(true);
        }
        auto settings = makeSettings();
        QCOMPARE(settings->getDownloadFilePath(), QStringLiteral("/srv/music"));
        QCOMPARE(settings->getDownloadTempPath(), QStringLiteral("/srv/new-music"));
        QCOMPARE(settings->getOutputDevice(), QStringLiteral("Speakers (USB)"));
        QCOMPARE(settings->getAudioVolume(), 0.25);
        QCOMPARE(settings->getNeedClear(), true);
        QCOMPARE(settings->getRegistered(), true);

        QSettings ini(iniPath(), QSettings::IniFormat);
        QCOMPARE(ini.value("System/OutputDevice").toString(), QStringLiteral("Speakers (USB)"));
    }

    void tokenWordFromSystemIni()
    {
        {
            QSettings ini(iniPath(), QSettings::IniFormat);
            ini.setValue("System/WebSocketTokenWord", "abcdefg");
        }
        QCOMPARE(makeSettings()->getWebSocketTokenWord(), QStringLiteral("abcdefg"));
    }

    void wrongTypesConvertLikeQSettings()
    {
        {
            QSettings ini(iniPath(), QSettings::IniFormat);
            ini.setValue("System/HttpRetryCount", "many");
        }
        auto settings = makeSettings();
        QCOMPARE(settings->getHttpRetryCount(), 0);
    }

    void useEnglish_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("english");
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("1") << QVariant(1) << true;
        QTest::newRow("2") << QVariant(2) << false;
        QTest::newRow("0") << QVariant(0) << false;
    }

    void useEnglish()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, english);
        if (stored.isValid())
            writeDeviceValue("UseEnglish", stored);
        auto settings = makeSettings();
        QCOMPARE(settings->getUseEnglish(), english);

        // The English texts switch the default servers to the overseas ones.
        const QString home = settings->getHttpServer();
        const QString homePush = settings->getWebSocketServer();
        QTranslator translator;
        const bool installed = Util::installEnglishTranslation(settings->getUseEnglish(), &translator);
        QCOMPARE(installed, english);
        if (english) {
            QVERIFY(settings->getHttpServer() != home);
            QVERIFY(settings->getHttpServer().startsWith("https://"));
            QVERIFY(settings->getWebSocketServer() != homePush);
            QVERIFY(settings->getWebSocketServer().endsWith(":8884"));
        } else {
            QCOMPARE(settings->getHttpServer(), home);
        }
        QCoreApplication::removeTranslator(&translator);
        // A stored server wins over both defaults.
        {
            QSettings ini(iniPath(), QSettings::IniFormat);
            ini.setValue("System/HttpServer", "http://127.0.0.1:8080");
        }
        QCOMPARE(makeSettings()->getHttpServer(), QStringLiteral("http://127.0.0.1:8080"));
    }

    void idSignalsOnEverySet()
    {
        auto settings = makeSettings();
        QSignalSpy depSpy(settings.get(), &Settings::depIdChanged);
        QSignalSpy entSpy(settings.get(), &Settings::enterpriseIdChanged);
        settings->setDepId(34);
        settings->setDepId(34);
        settings->setEnterpriseId(12);
        QCOMPARE(depSpy.count(), 2);
        QCOMPARE(depSpy.at(1).at(0).toInt(), 34);
        QCOMPARE(entSpy.count(), 1);
        QCOMPARE(settings->getDepId(), 34);
        QCOMPARE(settings->getEnterpriseId(), 12);
    }

    void unwritableStoreKeepsDefaults()
    {
        // A regular file where the store's folder should be: nothing can be
        // created below it, not even by root.
        const QString blocker = _dir.filePath("blocker");
        {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        auto settings = makeSettings(blocker + "/device.ini");
        settings->setAudioVolume(0.9);
        settings->setRegistered(true);
        QCOMPARE(settings->getAudioVolume(), 0.5);
        QCOMPARE(settings->getRegistered(), false);
    }

    void concurrentAccess()
    {
        auto settings = makeSettings();
        std::atomic<bool> wrong { false };
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back(QThread::create([&, t]() {
                for (int i = 0; i < 300; ++i) {
                    switch ((t + i) % 4) {
                    case 0:
                        settings->setAudioVolume(double(i % 10) / 10.0);
                        break;
                    case 1:
                        settings->setOutputDevice(QStringLiteral("device-%1").arg(t));
                        break;
                    case 2:
                        settings->setDepId(i);
                        break;
                    default:
                        break;
                    }
                    const double volume = settings->getAudioVolume();
                    if (volume < 0.0 || volume > 0.9)
                        wrong = true;
                    if (!settings->getOutputDevice().startsWith("d"))
                        wrong = true;
                    if (settings->getHttpRetryCount() != 5 || settings->getVersion() != "4.1.4")
                        wrong = true;
                }
            }));
            threads.back()->start();
        }
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));
        QVERIFY(!wrong);
        QVERIFY(makeSettings()->getOutputDevice().startsWith("device-"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
