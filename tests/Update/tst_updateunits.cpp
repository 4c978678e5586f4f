// Pure functions of the updater: the signature check, the trusted key

#include "Install/updatebookkeeping.h"
// setting, the version order, the update manifest, the installer's file name
// and the log-file line format.
#include "updatetestsupport.h"

#include "Downloader/downloader.h"
#include "Log/updatelog.h"
#include "Manifest/updatemanifest.h"
#include "Manifest/updateversion.h"
#include "Signature/installersignature.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Tests the updater's parts in-process, mostly from tables: a function ending in _data lists rows
// of input and expected result, and the function without that ending runs once per row. Signature
// rows carry a Tamper or Signer value, not finished bytes; the test body signs with _key or
// _otherKey first and does the damage afterwards. Files go into temporary folders that vanish with
// the row. Two tests change state of the whole process, the message handler and XDG_RUNTIME_DIR,
// and put it back before they judge the results, because a failed check returns at once.
class UpdateUnitsTest final : public QObject
{
    Q_OBJECT

private slots:
    void verify_data();
    void verify();
    void trustedKey_data();
    void trustedKey();
    void versionOrder_data();
    void versionOrder();
    void manifest_data();
    void manifest();
    void failedVersions_data();
    void failedVersions();
    void plantedState_data();
    void plantedState();
    void fileName_data();
    void fileName();
    void logLine_data();
    void logLine();

private:
    TestKey _key;
    TestKey _otherKey;
};

// Each value but None spoils one thing in an otherwise valid set of installer, signature and key,
// so a failing row points to one check.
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
    // An empty key must mean that nothing is trusted, not that the check is skipped; trustedKey()
    // below expects such a key for a bad setting.
    QTest::newRow("no trusted key") << Tamper::EmptyKey << false;
    QTest::newRow("no installer") << Tamper::NoInstaller << false;
}

void UpdateUnitsTest::verify()
{
    QFETCH(Tamper, tamper);
    QFETCH(bool, valid);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The script is 17 bytes long and 100000 times 'p' follow, so byte 50000 is surely a 'p' and
    // setting it to 'q' changes the content.
    QByteArray installer = "#!/bin/sh\nexit 0\n" + QByteArray(100000, 'p');
    QByteArray signature = (tamper == Tamper::OtherKey ? _otherKey : _key).sign(installer);
    if (tamper == Tamper::MessageByte)
        installer[50000] = 'q';
    // Flipping the lowest bit always gives another value, where a fixed replacement might equal
    // the byte already there; the length stays right.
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
    // 31 of the 32 bytes, in valid base64, so the length is the one thing wrong. The result is an
    // empty key and not the release key: a broken setting must not fall back to other trust.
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

// Rows that are not valid carry an order of 0 that is never compared. Their second version is a
// proper one, so the first alone must make the pair invalid.
void UpdateUnitsTest::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order"); // sign of compare(a, b)
    QTest::addColumn<bool>("valid"); // whether both are versions
    QTest::newRow("equal") << "4.1.4"
                           << "4.1.4" << 0 << true;
    QTest::newRow("patch") << "4.1.4"
                           << "4.1.5" << -1 << true;
    QTest::newRow("4.1.10 < 4.2.0") << "4.1.10"
                                    << "4.2.0" << -1 << true;
    QTest::newRow("3.9.10 < 4.1.4, not 3910 > 414") << "3.9.10"
                                                    << "4.1.4" << -1 << true;
    // As text the third part would be compared by its first digit, '1' before '9', and put 4.1.10
    // first; as numbers 10 > 9.
    QTest::newRow("4.1.10 > 4.1.9, not as text") << "4.1.10"
                                                 << "4.1.9" << 1 << true;
    QTest::newRow("missing parts are 0") << "4.1"
                                         << "4.1.0" << 0 << true;
    QTest::newRow("a fourth part counts") << "4.1.4.1"
                                          << "4.1.4" << 1 << true;
    QTest::newRow("leading zeros") << "4.01.4"
                                   << "4.1.4" << 0 << true;
    QTest::newRow("letters") << "4.1.5b"
                             << "4.1.4" << 0 << false;
    QTest::newRow("empty part") << "4..5"
                                << "4.1.4" << 0 << false;
    QTest::newRow("empty") << ""
                           << "4.1.4" << 0 << false;
    QTest::newRow("sign") << "-4.1"
                          << "4.1.4" << 0 << false;
}

void UpdateUnitsTest::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QFETCH(bool, valid);
    QCOMPARE(UpdateVersion::isValid(a) && UpdateVersion::isValid(b), valid);
    if (!valid)
        return;
    // compare() may return any number of the right sign: 5 becomes 1 - 0 = 1 and -3 becomes 0 - 1
    // = -1. The swapped call then has to give the opposite sign.
    const auto sign = [](int x) { return (x > 0) - (x < 0); };
    QCOMPARE(sign(UpdateVersion::compare(a, b)), order);
    QCOMPARE(sign(UpdateVersion::compare(b, a)), -order);
}

enum class Signer { Trusted, Other, TamperedAfterSigning };
Q_DECLARE_METATYPE(Signer)
Q_DECLARE_METATYPE(UpdateManifest::Verdict)

void UpdateUnitsTest::manifest_data()
{
    using V = UpdateManifest::Verdict;
    const QByteArray installer = "#!/bin/sh\nexit 0\n";
    const QByteArray good = manifestOf("TonvaleSetup.run", "4.1.5", installer);
    const QByteArray otherHash = manifestOf("TonvaleSetup.run", "4.1.5", installer + "x");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<Signer>("signer");
    QTest::addColumn<QString>("fileName"); // the URL's file name
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<V>("verdict");
    QTest::addColumn<bool>("matches"); // whether the installer has the manifest's hash
    const QString name = "TonvaleSetup.run";
    // Rows that end in a refusal hold true in the last column, which manifest() does not use for
    // them: it returns once the verdict is checked.
    QTest::newRow("good") << good << Signer::Trusted << name << QStringList() << V::Accepted << true;
    QTest::newRow("signed by another key") << good << Signer::Other << name << QStringList() << V::BadSignature << true;
    QTest::newRow("changed after signing")
        << good << Signer::TamperedAfterSigning << name << QStringList() << V::BadSignature << true;
    // check() is given the manifest and not the installer, so it accepts here; the mismatch shows
    // in matches().
    QTest::newRow("wrong hash: signed, but for other bytes")
        << otherHash << Signer::Trusted << name << QStringList() << V::Accepted << false;
    // A genuine signature does not make a manifest good for any download: its file name must be
    // that of the URL.
    QTest::newRow("wrong file name: the manifest of another file")
        << good << Signer::Trusted << "Update.ini" << QStringList() << V::WrongFile << true;
    QTest::newRow("same version") << manifestOf(name, "4.1.4", installer) << Signer::Trusted << name << QStringList()
                                  << V::NotNewer << true;
    QTest::newRow("older version") << manifestOf(name, "3.9.10", installer) << Signer::Trusted << name << QStringList()
                                   << V::NotNewer << true;
    QTest::newRow("4.1 is 4.1.0, older") << manifestOf(name, "4.1", installer) << Signer::Trusted << name
                                         << QStringList() << V::NotNewer << true;
    QTest::newRow("version rolled back before")
        << good << Signer::Trusted << name << QStringList { "4.1.5" } << V::RolledBack << true;
    // Rolled-back versions are matched by number: the missing fourth part of 4.1.5 counts as 0, so
    // it equals 4.1.5.0.
    QTest::newRow("rolled back written 4.1.5.0")
        << good << Signer::Trusted << name << QStringList { "4.1.5.0" } << V::RolledBack << true;
    QTest::newRow("newer than the version rolled back") << manifestOf(name, "4.1.6", installer) << Signer::Trusted
                                                        << name << QStringList { "4.1.5" } << V::Accepted << true;
    QTest::newRow("malformed JSON") << QByteArray("{\"file\":") << Signer::Trusted << name << QStringList()
                                    << V::Malformed << true;
    QTest::newRow("not an object") << QByteArray("[\"TonvaleSetup.run\"]") << Signer::Trusted << name << QStringList()
                                   << V::Malformed << true;
    // This and the rows below alter the manifest before it is signed, so the signature fits and
    // the refusal comes from the content. replace() works in place, hence the copy of the const
    // good.
    QTest::newRow("version a number") << QByteArray(good).replace("\"4.1.5\"", "415") << Signer::Trusted << name
                                      << QStringList() << V::Malformed << true;
    QTest::newRow("version not dotted numbers") << QByteArray(good).replace("4.1.5", "4.1.5-rc") << Signer::Trusted
                                                << name << QStringList() << V::Malformed << true;
    const QByteArray hash = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex();
    QTest::newRow("sha256 upper case") << QByteArray(good).replace(hash, hash.toUpper()) << Signer::Trusted << name
                                       << QStringList() << V::Malformed << true;
    QTest::newRow("no sha256") << QByteArray(R"({"file":"TonvaleSetup.run","version":"4.1.5"})") << Signer::Trusted
                               << name << QStringList() << V::Malformed << true;
}

void UpdateUnitsTest::manifest()
{
    QFETCH(QByteArray, manifest);
    QFETCH(Signer, signer);
    QFETCH(QString, fileName);
    QFETCH(QStringList, failed);
    QFETCH(UpdateManifest::Verdict, verdict);
    QFETCH(bool, matches);
    QByteArray signature = (signer == Signer::Other ? _otherKey : _key).sign(manifest);
    // 9.1.5 would still be newer than 4.1.4, so no rule but the signature can refuse it.
    if (signer == Signer::TamperedAfterSigning)
        manifest.replace("4.1.5", "9.1.5");
    UpdateManifest accepted;
    QString why;
    QCOMPARE(UpdateManifest::check(manifest, signature, _key.publicKey(), fileName, "4.1.4", failed, &accepted, &why),
        verdict);
    QCOMPARE(why.isEmpty(), verdict == UpdateManifest::Verdict::Accepted);
    if (verdict != UpdateManifest::Verdict::Accepted)
        return;
    QCOMPARE(accepted.file, fileName);
    QVERIFY(UpdateVersion::compare(accepted.version, "4.1.4") > 0);
    QTemporaryDir dir;
    // These bytes must stay the same as installer in manifest_data(), whose hash the good
    // manifests hold.
    QVERIFY(writeFile(dir.filePath("installer"), "#!/bin/sh\nexit 0\n"));
    QCOMPARE(accepted.matches(dir.filePath("installer")), matches);
}

void UpdateUnitsTest::failedVersions_data()
{
    QTest::addColumn<QByteArray>("file"); // update-failed.json; empty: none
    QTest::addColumn<QStringList>("versions");
    QTest::newRow("no file") << QByteArray() << QStringList();
    QTest::newRow("two versions") << QByteArray(R"({"versions":["4.1.5","4.1.7"]})")
                                  << QStringList { "4.1.5", "4.1.7" };
    QTest::newRow("not JSON: nothing listed") << QByteArray("{versions") << QStringList();
    QTest::newRow("non-texts skipped") << QByteArray(R"({"versions":[415,"4.1.6"]})") << QStringList { "4.1.6" };
}

void UpdateUnitsTest::failedVersions()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, versions);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!file.isEmpty())
        QVERIFY(writeFile(dir.filePath("update-failed.json"), file));
    // To be announced before the call: QtTest then keeps the warning out of the output, and fails
    // the test if it does not come.
    if (file.startsWith("{versions"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^update-failed.json is not"));
    QCOMPARE(UpdateManifest::failedVersions(dir.path()), versions);
}

// Another store account's link (to a file of someone else), folder or FIFO
// under a name the updater reads or writes in the state folder: nothing
// outside the folder changes, nothing blocks, the thing goes aside (logged
// once) and the updater writes its own record.
void UpdateUnitsTest::plantedState_data()
{
    QTest::addColumn<QString>("plantAt");
    QTest::addColumn<QString>("kind");
    for (const char *kind : { "link", "folder", "fifo" }) {
        for (const char *name : { "update-failed.json", "update-pending.json", "update-pending.json.tonvale-tmp" })
            QTest::addRow("%s at %s", kind, name) << QString(name) << QString(kind);
    }
}

// Each kind would show a careless open in its own way: through the link the canary would change,
// the folder could not be written as a file, and opening the FIFO would wait for a partner that
// never comes.
void UpdateUnitsTest::plantedState()
{
    QFETCH(QString, plantAt);
    QFETCH(QString, kind);
    QTemporaryDir home;
    const QString canary = home.filePath("bashrc");
    QVERIFY(writeFile(canary, "# shell start\n"));
    // Giving a file to another account takes root, so for other users the canary stays their own
    // and the rest of the test still runs.
    if (::geteuid() == 0)
        QVERIFY(::chown(QFile::encodeName(canary).constData(), 4242, 4242) == 0);
    QTemporaryDir programs;
    QTemporaryDir state;
    QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 02775) == 0);
    const QString planted = state.filePath(plantAt);
    if (kind == "link")
        QVERIFY(QFile::link(canary, planted));
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(planted));
    else
        QVERIFY(::mkfifo(QFile::encodeName(planted).constData(), 0666) == 0);

    QStringList warnings;
    // A message handler is a plain function pointer, so the lambda can't capture the list and
    // reaches it through this static. It is set anew on each run, because warnings is a new local
    // every time.
    static QStringList *sink = nullptr;
    sink = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { *sink << message; });
    const QStringList failed = UpdateManifest::failedVersions(state.path());
    UpdateBookkeeping bookkeeping(programs.path(), state.path());
    QString why;
    // The result is kept and checked later. A failed check here would return with the handler
    // still installed and sink pointing to a list that is gone.
    const bool written = bookkeeping.writePending("4.1.4", "4.1.5", &why);
    qInstallMessageHandler(previous);

    QVERIFY(failed.isEmpty());
    QVERIFY2(written, qPrintable(why));
    QCOMPARE(readFile(canary), QByteArray("# shell start\n"));
    const QString pending = state.filePath("update-pending.json");
    // isFile() follows links, so a link to a regular file would pass without the second test.
    QVERIFY(QFileInfo(pending).isFile() && !QFileInfo(pending).isSymLink());
    QCOMPARE(readFile(pending), QByteArray(R"({"from":"4.1.4","to":"4.1.5"})"));
    if (plantAt.endsWith(".tonvale-tmp")) {
        // The temporary has a name nobody can guess: the plant is not in the way.
        return;
    }
    // The thing set aside keeps its name with .planted- and a suffix added. QDir::System is needed
    // for a FIFO to be listed.
    QCOMPARE(
        QDir(state.path()).entryList({ plantAt + ".planted-*" }, QDir::AllEntries | QDir::System | QDir::Hidden).size(),
        1);
    // The slash and the colon close in the whole name, so update-pending.json does not count a
    // line about a longer name that starts alike.
    int lines = 0;
    for (const QString &line : warnings)
        lines += line.startsWith("not ours in the state folder:") && line.contains("/" + plantAt + ":") ? 1 : 0;
    QCOMPARE(lines, 1);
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
    // An empty name passes as plain, so isPlainFileName() alone does not tell whether there is a
    // name.
    QTest::newRow("path ends in a slash") << "http://h/dl/"
                                          << "" << true;
    // An encoded slash does not split the path: the last part is "..%2F..%2Fx", and decoding it
    // brings out ../../x, which the plain check must catch.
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
    // With an empty label both blanks around it stay, so such a line has two between the time and
    // the bracket.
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
    // The log path follows this variable at the time of the call, so logFilePath() too has to be
    // asked before it is put back.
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
    // Anchored at both ends: the three calls must have appended exactly three lines, each ended by
    // CR LF, in one file.
    const QString pattern = "^" + time + " " + QRegularExpression::escape(label) + R"( \[first\] \(src/x\.cpp:42\)\r\n)"
        + time + " " + QRegularExpression::escape(label) + QString::fromUtf8(R"( \[第二\] \(src/x\.cpp:42\)\r\n)")
        + time + " " + QRegularExpression::escape(label) + R"( \[third\] \(:0\)\r\n$)";
    QVERIFY2(QRegularExpression(pattern).match(text).hasMatch(), qPrintable(text));
}

// As with the other test classes, main() in tst_update.cpp owns the object made here; it calls
// this function when the turn of these tests comes.
QObject *createUpdateUnitsTest()
{
    return new UpdateUnitsTest;
}

#include "tst_updateunits.moc"
