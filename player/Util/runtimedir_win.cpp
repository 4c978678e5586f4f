#include "runtimedir.h"

#include <QDir>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace {
// Rights that let an account put, change or remove something in a folder, or
// change who may.
const DWORD kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES
    | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// One of the token's SIDs (the account, or the owner its new objects get:
// the administrators for an elevated process).
std::vector<BYTE> tokenSid(TOKEN_INFORMATION_CLASS what)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool ok = size > 0 && GetTokenInformation(token, what, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return {};
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner;
    std::vector<BYTE> copy(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

// Who may own the folder and change what is in it: this account, the owner
// its token gives new objects, the system and the administrators.
bool isTrusted(PSID sid, const std::vector<BYTE> &user, const std::vector<BYTE> &owner)
{
    if (!user.empty() && EqualSid(sid, const_cast<BYTE *>(user.data())))
        return true;
    if (!owner.empty() && EqualSid(sid, const_cast<BYTE *>(owner.data())))
        return true;
    return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

// Empty when the folder is a real folder that nobody but the trusted ones
// owns or may change; otherwise why not.
QString untrustedBecause(const QString &folder)
{
    const std::wstring path = QDir::toNativeSeparators(folder).toStdWString();
    // The folder itself, not what a link planted in its place points to.
    HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QStringLiteral("cannot be opened (error %1)").arg(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    const bool isFolder = GetFileInformationByHandle(handle, &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    PSID ownerSid = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &ownerSid, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(handle);
    const std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
    if (!isFolder)
        return QStringLiteral("is not a folder");
    if (result != ERROR_SUCCESS)
        return QStringLiteral("has no readable owner and access list (error %1)").arg(result);
    const std::vector<BYTE> user = tokenSid(TokenUser);
    const std::vector<BYTE> owner = tokenSid(TokenOwner);
    if (!ownerSid || !isTrusted(ownerSid, user, owner))
        return QStringLiteral("belongs to another account");
    // No list at all lets everyone do everything.
    if (!dacl)
        return QStringLiteral("has no access list: everyone may change it");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header)))
            return QStringLiteral("has an unreadable access list");
        // Entries only for what is made inside apply to those, which this
        // check sees in turn; denials take rights away.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID sid = &ace->SidStart;
        if ((ace->Mask & kChangeRights) != 0 && !isTrusted(sid, user, owner)) {
            LPWSTR text = nullptr;
            QString name = QStringLiteral("another account");
            if (ConvertSidToStringSidW(sid, &text)) {
                name = QString::fromWCharArray(text);
                LocalFree(text);
            }
            return QStringLiteral("may be changed by %1").arg(name);
        }
    }
    return QString();
}
} // namespace

QString RuntimeDir::path(QString *error)
{
    // The temporary folder of a Windows account (%LOCALAPPDATA%\Temp) is
    // readable and writable by that account and the administrators only; the
    // folder in it is checked for that, as something planted in its place
    // would be.
    const QString folder = QDir::tempPath() + QStringLiteral("/Tonvale");
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = folder + QStringLiteral(": cannot be made");
        return QString();
    }
    const QString reason = untrustedBecause(folder);
    if (reason.isEmpty())
        return folder;
    if (error)
        *error = folder + QStringLiteral(": ") + reason;
    return QString();
}
