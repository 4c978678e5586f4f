/*
 * Implements the updater's file access on Windows by path, since a Folder keeps no system handle
 * open. Folder::open() checks the path component by component, and the other methods join a single
 * entry name to it, open that entry and classify it. What is neither a plain file nor a real
 * folder is renamed away by setAside() where a method needs the name, after which the method tries
 * again or treats the name as free. The macro must come before stdlib.h, which declares rand_s
 * only when it is defined.
 */
#define _CRT_RAND_S
#include "updatesync.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

// Windows has no descriptor-relative open in its documented API: the folder
// is kept by its path, checked not to be a reparse point (a link or a
// junction) component by component, and every entry is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and checked through its handle
// (GetFileInformationByHandle) before use.
namespace UpdateSync {

namespace {

// Bounds each loop that retries after a name was taken or an entry was set aside, so that someone
// who keeps recreating it cannot hold the updater forever.
constexpr int kAttempts = 8;

std::wstring wide(const std::string &utf8)
{
    // The conversion call fails for a length of 0, so empty text is answered here. Otherwise the
    // first call measures and the second fills.
    if (utf8.empty())
        return std::wstring();
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &out[0], size);
    return out;
}

std::string randomSuffix()
{
    // Each of the 12 characters is one of 36: a value of 37 leaves 1 and gives "1". The callers
    // still cope with a name that exists, by failing on it and drawing another.
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 12; ++i) {
        unsigned int value = 0;
        if (::rand_s(&value) != 0)
            value = unsigned(::GetTickCount()) * 2654435761u + unsigned(i);
        out += kDigits[value % 36];
    }
    return out;
}

std::string errorText(DWORD error)
{
    return "system error " + std::to_string(error);
}

// What a handle opened without following reparse points names.
Entry classify(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info))
        return Entry::Failed;
    // Comes before the folder test because a junction carries the directory attribute as well and
    // would pass for a real folder.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Planted;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Entry::Folder;
    // A second hard link means the same contents can be reached under another name, so a file with
    // a link count of 2 is not taken as ours.
    if (::GetFileType(handle) != FILE_TYPE_DISK || info.nNumberOfLinks != 1)
        return Entry::Planted;
    return Entry::File;
}

HANDLE openEntry(const std::wstring &path, DWORD access, DWORD disposition)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it, folders could
    // not be classified. Sharing for delete lets the entry be renamed while a handle is open.
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Entry inspectPath(const std::wstring &path)
{
    // Asking for the attributes alone is enough to classify and needs no right to read the
    // contents.
    const HANDLE handle = openEntry(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Missing is kept apart from Failed because callers may create a missing entry, but learn
        // nothing about one they could not look at.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::Missing : Entry::Failed;
    }
    const Entry entry = classify(handle);
    ::CloseHandle(handle);
    return entry;
}

int descriptorOf(HANDLE handle, int flags)
{
    // On success the descriptor owns the handle, and closing it closes both; on failure the handle
    // is closed here. Either way the caller must not close it. _O_BINARY prevents newline
    // translation.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0)
        ::CloseHandle(handle);
    return fd;
}

} // namespace

// The state of an open Folder: path keeps the caller's spelling for messages, widePath is the
// normalised form for system calls, and report receives what setAside() does.
struct Folder::Handle
{
    std::string path;
    std::wstring widePath;
    Report report;

    std::wstring entry(const std::string &name) const { return widePath + L"\\" + wide(name); }
};

bool file(int fd)
{
    return ::_commit(fd) == 0;
}

// Defaulted below the definition of Handle, because std::unique_ptr needs the complete type to
// delete it.
Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder &&other) noexcept = default;
Folder &Folder::operator=(Folder &&other) noexcept = default;

Folder Folder::open(const std::string &path, bool create, const Report &report, std::string *why)
{
    const auto fail = [&](const std::string &text) {
        if (why)
            *why = path + ": " + text;
        return Folder();
    };
    if (path.empty())
        return fail("no folder named");
    std::wstring full = wide(path);
    for (wchar_t &c : full) {
        if (c == L'/')
            c = L'\\';
    }
    // Trailing separators go, but "C:\" keeps its own: "C:" alone would mean the drive's current
    // folder.
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    // Every component from the first below the drive: a real folder.
    size_t at = full.find(L'\\', full.size() > 2 && full[1] == L':' ? 3 : 1);
    // For "C:\a\b" the search starts at index 3 and finds the separator at 4, so "C:\a" is checked
    // first; the next search finds none, and the full path is checked last.
    while (true) {
        const std::wstring prefix = at == std::wstring::npos ? full : full.substr(0, at);
        if (!prefix.empty() && prefix.back() != L':' && prefix.size() > 2) {
            Entry entry = inspectPath(prefix);
            if (entry == Entry::Missing && create) {
                ::CreateDirectoryW(prefix.c_str(), nullptr);
                // The second look decides, not the result of CreateDirectoryW, so a folder that
                // another process made in between is accepted too.
                entry = inspectPath(prefix);
            }
            // Unlike subfolder(), nothing is moved aside here: a component that is not a real
            // folder ends the open.
            if (entry != Entry::Folder)
                return fail(entry == Entry::Missing ? "missing" : "not a folder (a link, a junction or a file)");
        }
        if (at == std::wstring::npos)
            break;
        at = full.find(L'\\', at + 1);
    }
    Folder result;
    result._handle = std::make_unique<Handle>();
    result._handle->path = path;
    result._handle->widePath = full;
    result._handle->report = report;
    return result;
}

bool Folder::isOpen() const
{
    return static_cast<bool>(_handle);
}

const std::string &Folder::path() const
{
    // Gives a closed folder a lasting empty string, so the returned reference is valid in both
    // cases.
    static const std::string none;
    return _handle ? _handle->path : none;
}

Folder Folder::subfolder(const std::string &name, bool create, std::string *why) const
{
    // The name must be one component; a separator or ".." would lead out of the folder that was
    // checked.
    if (!isOpen() || name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        if (why)
            *why = name + ": not a name in the folder";
        return Folder();
    }
    // With create set, a link under the name takes three rounds: set aside in the first, found
    // missing and replaced by a new folder in the second, confirmed and returned in the third.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const Entry entry = inspectPath(_handle->entry(name));
        if (entry == Entry::Folder) {
            Folder result;
            result._handle = std::make_unique<Handle>();
            result._handle->path = _handle->path + "/" + name;
            result._handle->widePath = _handle->entry(name);
            result._handle->report = _handle->report;
            return result;
        }
        if (entry == Entry::Missing && create) {
            ::CreateDirectoryW(_handle->entry(name).c_str(), nullptr);
            continue;
        }
        // setAside() is tested before create, so the entry is moved away even when no folder is to
        // be made in its place.
        if (entry == Entry::Missing || entry == Entry::Failed || !setAside(name, "not a folder") || !create)
            break;
    }
    if (why)
        *why = _handle->path + "/" + name + ": not a folder of ours";
    return Folder();
}

Entry Folder::inspect(const std::string &name) const
{
    return isOpen() ? inspectPath(_handle->entry(name)) : Entry::Failed;
}

int Folder::openRead(const std::string &name, Entry *entry) const
{
    Entry dummy;
    Entry &what = entry ? *entry : dummy;
    // Set before anything can fail, so *entry has a meaning on every return.
    what = Entry::Failed;
    if (!isOpen())
        return -1;
    const HANDLE handle = openEntry(_handle->entry(name), GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            what = Entry::Missing;
        return -1;
    }
    // Classifies the very handle that will be read, so the answer holds for the file the caller
    // gets.
    const Entry found = classify(handle);
    if (found == Entry::File) {
        what = Entry::File;
        return descriptorOf(handle, _O_RDONLY);
    }
    ::CloseHandle(handle);
    what = Entry::Planted;
    // Once the entry is out of the way the name is free, so the caller is told Missing rather than
    // Planted.
    if (setAside(name, found == Entry::Folder ? "a folder" : "a link or a device"))
        what = Entry::Missing;
    return -1;
}

int Folder::openAppend(const std::string &name, int, std::string *why) const
{
    if (!isOpen())
        return -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Append access without general write access makes each write land at the end of the file.
        // OPEN_ALWAYS creates a missing file, so the round after a setAside() starts a fresh one.
        const HANDLE handle = openEntry(_handle->entry(name), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
        if (handle == INVALID_HANDLE_VALUE) {
            if (why)
                *why = _handle->path + "/" + name + ": " + errorText(::GetLastError());
            return -1;
        }
        const Entry found = classify(handle);
        if (found == Entry::File)
            return descriptorOf(handle, _O_WRONLY | _O_APPEND);
        ::CloseHandle(handle);
        if (!setAside(name, "not a plain file"))
            break;
    }
    if (why)
        *why = _handle->path + "/" + name + ": not a file of ours";
    return -1;
}

int Folder::createTemporary(const std::string &prefix, int, std::string *name, std::string *why) const
{
    if (!isOpen())
        return -1;
    DWORD error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string candidate = prefix + "." + randomSuffix();
        // CREATE_NEW fails if anything has that name, so the handle always belongs to a file made
        // by this call.
        const HANDLE handle = openEntry(_handle->entry(candidate), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (handle != INVALID_HANDLE_VALUE) {
            // An entry name, not a path, as replace() and remove() expect.
            if (name)
                *name = candidate;
            return descriptorOf(handle, _O_RDWR);
        }
        error = ::GetLastError();
        // A taken name is worth another draw; any other error, such as denied access, would come
        // back each time.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    if (why)
        *why = _handle->path + "/" + prefix + ".*: " + errorText(error);
    return -1;
}

bool Folder::replace(const std::string &from, const std::string &to, std::string *why) const
{
    if (!isOpen())
        return false;
    const Entry there = inspect(to);
    // Moves a folder or link off the target name first. On failure the source stays where it is,
    // and the caller has to remove it.
    if (there != Entry::File && there != Entry::Missing && !setAside(to, "not a plain file")) {
        if (why)
            *why = _handle->path + "/" + to + ": not a file of ours";
        return false;
    }
    // Write-through makes the call return only after the move has reached the disk, which is why
    // sync() has nothing left to do.
    if (::MoveFileExW(_handle->entry(from).c_str(), _handle->entry(to).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (why)
        *why = "cannot rename " + _handle->path + "/" + from + " to " + to + " (" + errorText(::GetLastError()) + ")";
    return false;
}

bool Folder::remove(const std::string &name) const
{
    if (!isOpen())
        return false;
    const Entry there = inspect(name);
    if (there == Entry::Missing)
        return true;
    // DeleteFileW does not delete folders, so one is renamed instead. True therefore means that
    // the name is free, not that the contents are gone.
    if (there == Entry::Folder)
        return setAside(name, "a folder");
    // DeleteFileW removes a link itself, never what it names.
    return ::DeleteFileW(_handle->entry(name).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool Folder::setAside(const std::string &name, const char *what) const
{
    if (!isOpen())
        return false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string aside = name + ".planted-" + randomSuffix();
        // Without the replace flag the move fails when the new name exists, and the loop draws
        // another. A link is renamed itself; its target is not touched.
        if (::MoveFileExW(_handle->entry(name).c_str(), _handle->entry(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
            if (_handle->report)
                _handle->report(_handle->path + "/" + name + ": " + what + " was there, set aside as " + aside);
            return true;
        }
        const DWORD error = ::GetLastError();
        // The entry vanished in the meantime, which leaves the name just as free.
        if (error == ERROR_FILE_NOT_FOUND)
            return true;
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            break;
    }
    if (_handle->report)
        _handle->report(_handle->path + "/" + name + ": " + what + " is there and cannot be moved, refused");
    return false;
}

std::vector<std::string> Folder::names() const
{
    std::vector<std::string> out;
    // An empty list can mean an empty folder, a closed one or a failed listing.
    if (!isOpen())
        return out;
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW((_handle->widePath + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return out;
    do {
        const std::wstring name = data.cFileName;
        // FindFirstFileW also lists the folder itself and its parent, which are not entries of it.
        if (name == L"." || name == L"..")
            continue;
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0, nullptr, nullptr);
        std::string utf8(size_t(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), &utf8[0], size, nullptr, nullptr);
        out.push_back(utf8);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return out;
}

bool Folder::sync() const
{
    // True says no more than that the folder is open; callers shared between platforms can test it
    // the same way everywhere.
    return isOpen();
}

} // namespace UpdateSync
