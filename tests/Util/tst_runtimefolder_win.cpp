// The Windows run-time folder (%LOCALAPPDATA%\Temp\Tonvale) as the player, the
// launcher and the updater find it, each by its own copy of the rule: a real
// folder that nobody but this account, the system and the administrators owns
// or may change. Runs under Wine, in a prefix made for the test alone, so the
// folder's access list may be changed here.
#include "Log/updateruntime.h"
#include "Util/runtimedir.h"
#include "runtimefolder.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <windows.h>

#include <aclapi.h>

namespace {
QString folder()
{
    return QDir::tempPath() + QStringLiteral("/Tonvale");
}

// Gives everyone full control of the folder, as a folder planted by another
// account could.
bool letEveryoneChange(const QString &path)
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return false;
    EXPLICIT_ACCESSW access {};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    bool done = SetEntriesInAclW(1, &access, nullptr, &acl) == ERROR_SUCCESS;
    if (done) {
        std::wstring name = QDir::toNativeSeparators(path).toStdWString();
        done
            = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr)
            == ERROR_SUCCESS;
        LocalFree(acl);
    }
    FreeSid(everyone);
    return done;
}
} // namespace

class TestRuntimeFolderWindows : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        QDir(folder()).removeRecursively();
        QFile::remove(folder());
    }

    void theAccountsOwnFolder()
    {
        QString error;
        QCOMPARE(RuntimeDir::path(&error), folder());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo(folder()).isDir());
        // Made already: found again, by each program's copy of the rule.
        QCOMPARE(RuntimeDir::path(), folder());
        QCOMPARE(LauncherRuntime::path(), folder());
        QCOMPARE(UpdateRuntime::path(), folder());
    }

    void folderEveryoneMayChangeIsRefused()
    {
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(letEveryoneChange(folder()));
        QString error;
        QCOMPARE(RuntimeDir::path(&error), QString());
        QVERIFY2(error.contains(QStringLiteral("may be changed by S-1-1-0")), qPrintable(error));
        QCOMPARE(LauncherRuntime::path(), QString());
        QCOMPARE(UpdateRuntime::path(), QString());
    }

    void fileInItsPlaceIsRefused()
    {
        QFile file(folder());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QString error;
        QCOMPARE(RuntimeDir::path(&error), QString());
        QVERIFY2(error.contains(QStringLiteral("cannot be made")), qPrintable(error));
        QCOMPARE(LauncherRuntime::path(), QString());
    }
};

QTEST_GUILESS_MAIN(TestRuntimeFolderWindows)
#include "tst_runtimefolder_win.moc"
