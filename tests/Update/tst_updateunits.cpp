// Pure functions of the updater: the signature check, the trusted key
// setting, the installer's file name and the log-file line format.
#include "updatetestsupport.h"

#include "Downloader/downloader.h"
#include "Log/updatelog.h"
#include "Signature/installersignature.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

class UpdateUnitsTest final : public QObject
{
    Q_OBJECT

private slots:
    void verify_data();
    void verify();
    void trustedKey_data();
    void trustedKey();
    void fileName_data();
    void fileName();
    void logLine_data();
    void logLine();

private:
    TestKey _key;
    TestKey _otherKey;
};

enum class Tamper { None, OtherKey, MessageByte, SignatureByte, ShortSignature, NoSignature, EmptyKey, NoInstaller };
Q_DECLARE_METATYPE(Tamper)

void UpdateUnitsTest::verify_data()
{
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<bool>("valid");
    QTest::newRow("signed with the trusted key") << Tamper::None << true;
    QTest::newRow("signed with another key") << Tamper::OtherKey << false;
    QTest::newRow("installer changed after signing") << Tamper::MessageByte << false;
    QTest::newRow("signature changed") << Tamper::SignatureByte << false;
    QTest::newRow("signature cut short") << Tamper::ShortSignature << false;
    QTest::newRow("no signature file") << Tamper::NoSignature << false;
    QTest::newRow("no trusted key") << Tamper::EmptyKey << false;
    QTest::newRow("no installer") << Tamper::NoInstaller << false;
}

void UpdateUnitsTest::verify()
{
    QFETCH(Tamper, tamper);
    QFETCH(bool, valid);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray installer = "#!/bin/sh\nexit 0\n" + QByteArray(100000, 'p');
    QByteArray signature = (tamper == Tamper::OtherKey ? _otherKey : _key).sign(installer);
    if (tamper == Tamper::MessageByte)
        installer[50000] = 'q';
    if (tamper == Tamper::SignatureByte)
        signature[10] = static_cast<char>(signature[10] ^ 1);
    if (tamper == Tamper::ShortSignature)
        signature.chop(1);
    const QString installerPath = dir.filePath("setup.run");
    if (tamper != Tamper::NoInstaller)
        QVERIFY(writeFile(installerPath, installer));
    if (tamper != Tamper::NoSignature)
        QVERIFY(writeFile(installerPath + ".sig", signature));
    const QByteArray key = tamper == Tamper::EmptyKey ? QByteArray() : _key.publicKey();
    QCOMPARE(InstallerSignature::verify(installerPath, installerPath + ".sig", key), valid);
}

void UpdateUnitsTest::trustedKey_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray key = _key.publicKey();
    QTest::newRow("no Update.ini: the release key") << QByteArray() << InstallerSignature::defaultPublicKey();
    QTest::newRow("ini without the key: the release key")
        << QByteArray("[Other]\nx=1\n") << InstallerSignature::defaultPublicKey();
    QTest::newRow("configured key") << "[Signature]\nPublicKey=" + key.toBase64() + "\n" << key;
    QTest::newRow("key of the wrong length trusts nothing") << "[Signature]\nPublicKey=" + key.left(31).toBase64()
            + "\n" << QByteArray();
    QTest::newRow("key that is not base64 trusts nothing")
        << QByteArray("[Signature]\nPublicKey=not*base64!\n") << QByteArray();
}

void UpdateUnitsTest::trustedKey()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!ini.isEmpty())
        QVERIFY(writeFile(dir.filePath("Update.ini"), ini));
    QCOMPARE(InstallerSignature::defaultPublicKey().size(), 32);
    QCOMPARE(InstallerSignature::trustedPublicKey(dir.path()), expected);
}

void UpdateUnitsTest::fileName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("plain") << "http://h/dl/TonvaleSetup.run"
                           << "TonvaleSetup.run" << true;
    QTest::newRow("query and fragment dropped") << "http://h/dl/setup.run?v=2&t=x#top"
                                                << "setup.run" << true;
    QTest::newRow("encoded blank decoded") << "http://h/dl/Tonvale%20Setup.run"
                                           << "Tonvale Setup.run" << true;
    QTest::newRow("path ends in a slash") << "http://h/dl/"
                                          << "" << true;
    QTest::newRow("encoded slashes") << "http://h/dl/..%2F..%2Fx"
                                     << "../../x" << false;
    QTest::newRow("encoded dot dot") << "http://h/dl/%2E%2E"
                                     << ".." << false;
    QTest::newRow("encoded backslash") << "http://h/dl/..%5Cx.exe"
                                       << "..\\x.exe" << false;
    QTest::newRow("encoded NUL") << "http://h/dl/a%00b" << QString("a") + QChar(0) + "b" << false;
}

void UpdateUnitsTest::fileName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QFETCH(bool, plain);
    const QString actual = Downloader::fileNameOf(QUrl(url, QUrl::TolerantMode));
    QCOMPARE(actual, name);
    QCOMPARE(Downloader::isPlainFileName(actual), plain);
}

void UpdateUnitsTest::logLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("label");
    QTest::newRow("debug") << int(QtDebugMsg) << "Debug:";
    QTest::newRow("info: empty label") << int(QtInfoMsg) << "";
    QTest::newRow("warning") << int(QtWarningMsg) << "Warning:";
    QTest::newRow("critical") << int(QtCriticalMsg) << "Critical:";
}

void UpdateUnitsTest::logLine()
{
    QFETCH(int, type);
    QFETCH(QString, label);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", tmp.path().toLocal8Bit());
    const QMessageLogContext context("src/x.cpp", 42, "void f()", "default");
    UpdateLog::messageHandler(QtMsgType(type), context, "first");
    UpdateLog::messageHandler(QtMsgType(type), context, QString::fromUtf8("第二"));
    const QMessageLogContext noFile;
    UpdateLog::messageHandler(QtMsgType(type), noFile, "third");
    const QString logPath = UpdateLog::logFilePath();
    qputenv("XDG_RUNTIME_DIR", oldRuntime);

    // The account's private run-time folder, never the shared temporary one.
    QCOMPARE(logPath, tmp.path() + "/tonvale/Update.txt");
    const QString text = QString::fromUtf8(readFile(logPath));
    const QString time = R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))";
    const QString pattern = "^" + time + " " + QRegularExpression::escape(label) + R"( \[first\] \(src/x\.cpp:42\)\r\n)"
        + time + " " + QRegularExpression::escape(label) + QString::fromUtf8(R"( \[第二\] \(src/x\.cpp:42\)\r\n)")
        + time + " " + QRegularExpression::escape(label) + R"( \[third\] \(:0\)\r\n$)";
    QVERIFY2(QRegularExpression(pattern).match(text).hasMatch(), qPrintable(text));
}

QObject *createUpdateUnitsTest()
{
    return new UpdateUnitsTest;
}

#include "tst_updateunits.moc"
