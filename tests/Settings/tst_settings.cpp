/*
 * Checks Settings against real files: a test makes an object over a system.ini and a device store
 * in one temporary folder, sets or damages values, then reads them back through that object, a new
 * one or plain QSettings. Where the store fails, a JSON copy takes part, and the tests follow it
 * in both directions: written after a change, read when the store is lost. init removes the two
 * ini files before each test, while copies, blocker files and folders are left to the tests that
 * make them. Expected warnings are announced before the call that logs them.
 */
#include "Settings/settings.h"
#include "Util/util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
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
    // One folder for the whole run, deleted with the test object. What init does not remove is
    // still there for the next test and the next data row.
    QTemporaryDir _dir;

    QString iniPath() const { return _dir.filePath(QStringLiteral("system.ini")); }
    QString storePath() const { return _dir.filePath(QStringLiteral("device.ini")); }

    // On Windows the state folder's seam sets aside whatever stands at a
    // file's name in any folder (it reads no access list to tell a private
    // folder from the shared one): a folder in the store's place goes aside
    // and the store is made anew. On Linux only another account's plant in a
    // shared folder goes aside; in this test's own folder the store is
    // unusable.
    static bool foldersSetAside() { return QSysInfo::kernelType() == QLatin1String("winnt"); }

    // Makes an object with a store handle of its own and no copy path, so damage to the store
    // cannot be repaired from a copy here. system.ini is the same one even when another store path
    // is given. The parameter hides the method of the same name, which is why the method is called
    // through this.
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

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    // Qt Test calls this before each test function and again before each data row. QFile::remove
    // does not take away a folder, so a test that puts one in the store's place has to remove it
    // itself.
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
        // Beside system.ini: the state folder, which is not the program folder on a package install.
        QCOMPARE(settings->getDownloadFilePath(), QFileInfo(iniPath()).absolutePath() + "/music");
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
        QCOMPARE(settings->getLoudnessNormalisation(), true);
        QCOMPARE(settings->getLoudnessTarget(), -18.0);
        QCOMPARE(settings->getAnnouncementOffset(), 2.0);
        QCOMPARE(settings->getFadeOutMs(), 500);
        QCOMPARE(settings->getDeadAirSeconds(), 10);
        QCOMPARE(settings->getCrossfadeMs(), 0);

        // Reading defaults never creates the keys.
        QVERIFY(!QFile::exists(iniPath()));
        QVERIFY(!QFile::exists(storePath()));
    }

    // The numbers are static, so they apply to objects made afterwards and outlive this test. They
    // go back to 4.1.4 before any check can leave the function, or a failure here would spread to
    // the tests that expect 4.1.4.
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
            // The block destroys this object before the next one is made, so the values checked
            // below have to come from what was stored. Each value differs from its default, 0.25
            // against 0.5 for the volume, so a lost write shows.
            auto settings = makeSettings();
            settings->setDownloadFilePath("/srv/music");
            settings->setDownloadTempPath("/srv/new-music");
            settings->setOutputDevice("Speakers (USB)");
            settings->setAudioVolume(0.25);
            settings->setNeedClear(true);
            settings->setRegistered(true);
            settings->setLoudnessNormalisation(false);
            settings->setLoudnessTarget(-23.5);
            settings->setAnnouncementOffset(4);
            settings->setFadeOutMs(1200);
            settings->setDeadAirSeconds(30);
            settings->setCrossfadeMs(3000);
        }
        auto settings = makeSettings();
        QCOMPARE(settings->getLoudnessNormalisation(), false);
        QCOMPARE(settings->getLoudnessTarget(), -23.5);
        QCOMPARE(settings->getAnnouncementOffset(), 4.0);
        QCOMPARE(settings->getFadeOutMs(), 1200);
        QCOMPARE(settings->getDeadAirSeconds(), 30);
        QCOMPARE(settings->getCrossfadeMs(), 3000);
        QCOMPARE(settings->getDownloadFilePath(), QStringLiteral("/srv/music"));
        QCOMPARE(settings->getDownloadTempPath(), QStringLiteral("/srv/new-music"));
        QCOMPARE(settings->getOutputDevice(), QStringLiteral("Speakers (USB)"));
        QCOMPARE(settings->getAudioVolume(), 0.25);
        QCOMPARE(settings->getNeedClear(), true);
        QCOMPARE(settings->getRegistered(), true);

        // Reads the file without Settings to fix the group and key names under which the values
        // are stored; a renamed key would still pass the round trip above.
        QSettings ini(iniPath(), QSettings::IniFormat);
        QCOMPARE(ini.value("System/OutputDevice").toString(), QStringLiteral("Speakers (USB)"));
        QCOMPARE(ini.value("System/LoudnessTarget").toDouble(), -23.5);
        QCOMPARE(ini.value("System/CrossfadeMs").toInt(), 3000);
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
            // The key exists, so the default of 5 does not apply; "many" converts to the integer
            // 0.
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
        // Only 1 means English; a conversion to bool would take 2 as true.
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
        // The server getters work out the default at the time of the call, so the same object can
        // answer differently once a translator is installed.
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
        // Takes the English texts away again, so later rows and tests see the home defaults. For a
        // translator that was not installed the call changes nothing.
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
        // The store's path leads through a regular file. Both sets fail without an error to the
        // caller, and the getters go on giving the defaults, not the values just set.
        auto settings = makeSettings(blocker + "/device.ini");
        settings->setAudioVolume(0.9);
        settings->setRegistered(true);
        QCOMPARE(settings->getAudioVolume(), 0.5);
        QCOMPARE(settings->getRegistered(), false);
    }

    void concurrentAccess()
    {
        // The settings and the flag are declared before the threads that use them by reference, so
        // they are destroyed after them.
        auto settings = makeSettings();
        std::atomic<bool> wrong { false };
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back(QThread::create([&, t]() {
                for (int i = 0; i < 300; ++i) {
                    // Mixes the work across the threads: while they keep step, two of the eight
                    // set the volume, two the device, two the depId and two only read. Thread 3
                    // starts with a plain read and sets the volume next, since (3 + 1) % 4 is 0.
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
                    // Written volumes run from 0.0 to 0.9 and the starting value is 0.5, so
                    // anything outside that range was never set. The default device and device-0
                    // to device-7 all begin with a d; the retry count and the version are not
                    // written here and must not move.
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
        // The flag is checked only after each thread has ended. The workers set it instead of
        // using QVERIFY, whose return would leave only the lambda and not the test.
        QVERIFY(!wrong);
        QVERIFY(makeSettings()->getOutputDevice().startsWith("device-"));
    }

    // The device store after a power cut, a bad sector or a folder in its
    // place: the copy beside the programs brings the device state back, with
    // a warning; a store that can be written is written anew from it.
    void damagedDeviceStoreRestoredFromCopy_data()
    {
        // content is what the store file is filled with, folder puts a directory there instead,
        // warning is a regular expression that may match just part of the message, and rewritten
        // says whether a usable store file has to exist afterwards.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("rewritten");
        // The length is given because the text begins with a zero byte, at which a plain C string
        // would end: 3 bytes, a space, 7 letters and 1 byte make 12.
        QTest::newRow("garbage") << QByteArray("\x00\x13\xff garbage\x01", 12) << false
                                 << "device store .* cannot be parsed, set aside as .*device.ini.corrupt, restored "
                                    "from the copy .*copy.json"
                                 << true;
        QTest::newRow("text without keys") << QByteArray("half a line with no equals sign\n") << false
                                           << "device store .* cannot be parsed, set aside as" << true;
        QTest::newRow("empty") << QByteArray() << false << "device store .* is empty, restored from the copy" << true;
        // Has the same values as the empty row; the test tells them apart by the row's name, so a
        // new name here needs the same change there.
        QTest::newRow("missing") << QByteArray() << false << "device store .* is empty, restored from the copy" << true;
        if (foldersSetAside()) {
            QTest::newRow("folder in its place")
                << QByteArray() << true << "device store .* is empty, restored from the copy" << true;
        } else {
            QTest::newRow("folder in its place")
                << QByteArray() << true
                << "device store .* cannot be read, the device state of the copy .* is kept in memory" << false;
        }
    }

    void damagedDeviceStoreRestoredFromCopy()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, folder);
        QFETCH(QString, warning);
        QFETCH(bool, rewritten);
        const QString copyPath = _dir.filePath("copy.json");
        // Left from an earlier row, either file could pass for this row's result, and init does
        // not remove them.
        QFile::remove(copyPath);
        QFile::remove(storePath() + ".corrupt");
        // Written before the first Settings object exists, so the identifier is part of the stored
        // state that goes into the copy.
        writeDeviceValue("UUID", "0123456789ABCDEF0123456789ABCDEF");
        {
            // A bound device, as the player leaves it: the copy follows every
            // change.
            Settings settings(
                iniPath(), QSharedPointer<QSettings>::create(storePath(), QSettings::IniFormat), copyPath);
            settings.setAudioVolume(0.25);
            settings.setRegistered(true);
            settings.setDepId(101);
            settings.setEnterpriseId(12);
        }
        QVERIFY(QFile::exists(copyPath));
        const QByteArray before = readAll(storePath());
        QFile::remove(storePath());
        // Three ways to lose the store: a folder in its place, a file with the row's content, or,
        // for the missing row, nothing at all.
        if (folder) {
            QVERIFY(QDir().mkpath(storePath()));
        } else if (QString(QTest::currentDataTag()) != "missing") {
            QFile file(storePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        Settings settings(iniPath(), QSharedPointer<QSettings>::create(storePath(), QSettings::IniFormat), copyPath);
        // These values can only come from the copy, since the store was removed. Without it the
        // volume would be 0.5 and depId 0.
        QCOMPARE(settings.getAudioVolume(), 0.25);
        QCOMPARE(settings.getRegistered(), true);
        QCOMPARE(settings.getNewMac(), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        QCOMPARE(settings.getDepId(), 101);
        QCOMPARE(settings.getEnterpriseId(), 12);
        // A store that could be written anew is in use as a file; otherwise the state is held in
        // memory.
        QCOMPARE(settings.deviceStoreInMemory(), !rewritten);
        if (rewritten) {
            QSettings store(storePath(), QSettings::IniFormat);
            QCOMPARE(store.value("UUID").toString(), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
            QCOMPARE(store.value("Registered").toBool(), true);
            QCOMPARE(store.value("AudioVolume").toDouble(), 0.25);
        }
        // Only the garbage and the text rows have content; for those the file set aside must hold
        // the damaged bytes unchanged.
        if (!content.isEmpty())
            QCOMPARE(readAll(storePath() + ".corrupt"), content);
        QVERIFY(!before.isEmpty());
        if (folder)
            QDir(storePath()).removeRecursively();
    }

    // While the store cannot be read or written no identifier is made: with
    // the copy's identifier the device keeps it (even when the disk check
    // would replace it); without one it waits.
    void noNewIdentifierWhileTheStoreIsUnusable_data()
    {
        QTest::addColumn<QString>("copiedId");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("belowFile"); // else a folder in the store's place
        // Two ways of spoiling the store, each with and without a copy, make four rows, or two
        // where folders are set aside.
        for (const bool belowFile : { false, true }) {
            // A folder in its place is set aside there (foldersSetAside).
            if (!belowFile && foldersSetAside())
                continue;
            const char *how = belowFile ? "below a file" : "folder in its place";
            QTest::addRow("identifier in the copy, %s", how) << "0123456789ABCDEF0123456789ABCDEF"
                                                             << "0123456789ABCDEF0123456789ABCDEF" << belowFile;
            QTest::addRow("no copy, %s", how) << QString() << "-1" << belowFile;
        }
    }

    void noNewIdentifierWhileTheStoreIsUnusable()
    {
        QFETCH(QString, copiedId);
        QFETCH(QString, expected);
        QFETCH(bool, belowFile);
        const QString copyPath = _dir.filePath("copy.json");
        QFile::remove(copyPath);
        // Writes the copy by hand: the store's keys lie under "store" with text values, even for
        // the boolean. Without an identifier no copy exists at all.
        if (!copiedId.isEmpty()) {
            QFile file(copyPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("{\"store\":{\"UUID\":\"%1\",\"SysPathDiskSN\":\"OLD\",\"Registered\":\"true\"}}")
                           .arg(copiedId)
                           .toUtf8());
        }
        // Below a file nothing can be made, not for root either.
        const QString blocker = _dir.filePath("store-blocker");
        const QString store = belowFile ? blocker + "/device.ini" : storePath();
        if (belowFile) {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(storePath()));
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device store .* cannot be read"));
        Settings settings(iniPath(), QSharedPointer<QSettings>::create(store, QSettings::IniFormat), copyPath);
        // Another system disk than the one recorded in the copy: normally a
        // new identifier.
        settings.setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("NEW"); });
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("device store cannot be read or written, no new identifier"));
        // Only the copy holds a recorded serial, "OLD", so the change to "NEW" can be noticed only
        // when the copy exists.
        if (!copiedId.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("diskSN changed,create newMac"));
        // The disk check runs here. It reports the changed serial, yet the copied identifier
        // stays, since a new one could not be stored.
        settings.setUseNewMac();
        // Read twice, because the second call must not make an identifier either and has to give
        // the same answer. -1 is what the getter gives while there is no identifier.
        QCOMPARE(settings.getMac(), expected);
        QCOMPARE(settings.getMac(), expected);
        QCOMPARE(settings.getRegistered(), !copiedId.isEmpty());
        // A folder left here would spoil the store path for the next test. In the rows below a
        // file there is none, and the call does nothing.
        QDir(storePath()).removeRecursively();
        QFile::remove(blocker);
    }

    // A store that stops taking writes while the player runs (a disk gone
    // read-only): the state stays as it was read, the warning says so once,
    // and no identifier is made that could not be kept.
    void storeThatStopsTakingWrites()
    {
        const QString copyPath = _dir.filePath("copy.json");
        QFile::remove(copyPath);
        Settings settings(iniPath(), QSharedPointer<QSettings>::create(storePath(), QSettings::IniFormat), copyPath);
        // This first write makes the store file; the removal below is checked and so needs the
        // file to exist.
        settings.setRegistered(true);
        QVERIFY(!settings.deviceStoreInMemory());
        // A folder where the file was: neither a write nor the rename of a
        // new file over it succeeds, not for root either.
        QVERIFY(QFile::remove(storePath()));
        QVERIFY(QDir().mkpath(storePath()));

        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("device store .* cannot be written, the device state is "
                               "kept in memory"));
        // This write fails and its value is dropped: the volume keeps the default 0.5, while
        // registered keeps the true that had reached the store.
        settings.setAudioVolume(0.9);
        QVERIFY(settings.deviceStoreInMemory());
        QCOMPARE(settings.getAudioVolume(), 0.5);
        QCOMPARE(settings.getRegistered(), true);
        settings.setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("DISK"); });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no new identifier is made"));
        settings.setUseNewMac();
        // Neither the store nor the copy ever held an identifier, so there is none to keep and -1
        // is given.
        QCOMPARE(settings.getMac(), QStringLiteral("-1"));
        // The copy keeps what the store last held.
        const QJsonObject copy = QJsonDocument::fromJson(readAll(copyPath)).object();
        // Going through QVariant accepts the value both as JSON text and as a JSON boolean.
        QCOMPARE(copy.value("store").toObject().value("Registered").toVariant().toBool(), true);
        QVERIFY(!copy.value("store").toObject().contains("UUID"));
        QDir(storePath()).removeRecursively();
    }

    // The copy is a whole JSON document after every change, the last value
    // in it.
    void copyFollowsEveryChange()
    {
        const QString copyPath = _dir.filePath("copy.json");
        QFile::remove(copyPath);
        Settings settings(iniPath(), QSharedPointer<QSettings>::create(storePath(), QSettings::IniFormat), copyPath);
        settings.setAudioVolume(0.75);
        settings.setRegistered(false);
        settings.setDepId(7);
        const QJsonObject copy = QJsonDocument::fromJson(readAll(copyPath)).object();
        QCOMPARE(copy.value("store").toObject().value("AudioVolume").toVariant().toDouble(), 0.75);
        QCOMPARE(copy.value("store").toObject().value("Registered").toVariant().toBool(), false);
        // This id sits beside the "store" object, not among its keys.
        QCOMPARE(copy.value("depId").toInt(), 7);
        // Nothing named copy.json with a further ending may remain, such as a temporary file from
        // replacing the copy.
        QVERIFY(QDir(_dir.path()).entryList({ "copy.json.*" }).isEmpty());
    }

    // A system.ini that cannot be parsed is set aside (the last one kept) and
    // the built-in defaults are used; a good one is left alone.
    void damagedSystemIni_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("damaged");
        // The length of 13 keeps the zero byte in second place from ending the text early.
        QTest::newRow("binary") << QByteArray("\x7f\x00\xfe\x01[System]\x02", 13) << true;
        QTest::newRow("not utf-8") << QByteArray("[System]\nHttpServer=\xff\xfe\n") << true;
        QTest::newRow("no keys") << QByteArray("lorem ipsum dolor\nsit amet\n") << true;
        // 3 differs from the default 5, so it shows that the file was really read.
        QTest::newRow("good") << QByteArray("[System]\nHttpRetryCount=3\n; a comment\n") << false;
    }

    void damagedSystemIni()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, damaged);
        {
            // An older damaged file: replaced by the newer one.
            QFile old(iniPath() + ".corrupt");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older");
        }
        {
            QFile file(iniPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        // Announced only for damaged rows, because an expected message that never comes fails the
        // test.
        if (damaged)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(
                    "settings file .*system.ini cannot be parsed, set aside as .*system.ini.corrupt, the "
                    "built-in defaults are used"));
        auto settings = makeSettings();
        QCOMPARE(settings->getHttpRetryCount(), damaged ? 5 : 3);
        // Setting aside moves the file, so after damage no system.ini remains and none is written
        // in its place.
        QCOMPARE(QFile::exists(iniPath()), !damaged);
        // The damaged bytes replace "older"; a good system.ini leaves the earlier file as it was.
        QCOMPARE(readAll(iniPath() + ".corrupt"), damaged ? content : QByteArray("older"));
        QFile::remove(iniPath() + ".corrupt");
    }

    void builtInServersReplaced()
    {
        auto settings = makeSettings();
        settings->setDefaultServers("http://127.0.0.1:9", "ws://127.0.0.1:9");
        QCOMPARE(settings->getHttpServer(), QStringLiteral("http://127.0.0.1:9"));
        QCOMPARE(settings->getWebSocketServer(), QStringLiteral("ws://127.0.0.1:9"));
        // Empty strings bring the built-in addresses back instead of leaving the object without a
        // server.
        settings->setDefaultServers(QString(), QString());
        QVERIFY(settings->getHttpServer().startsWith("https://"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
