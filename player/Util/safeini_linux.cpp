/*
 * Compares open files by inode and finds an open file's folder through /proc, so neither check
 * trusts a name looked up earlier; QSettings gets the registered format that runs both.
 */
#include "safeini.h"

#include <QFile>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

bool SafeIni::sameFile(const QFile &file, int fd)
{
    struct stat first, second;
    if (file.handle() < 0 || ::fstat(file.handle(), &first) != 0 || ::fstat(fd, &second) != 0)
        return false;
    // Device and inode together identify a file; a link count of 1 rules out a second hard link
    // elsewhere.
    return S_ISREG(first.st_mode) && first.st_nlink == 1 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

bool SafeIni::inFolder(int handle, const QString &path)
{
    // QSaveFile's new file may have no name yet ("<folder>/#<inode>
    // (deleted)"): its folder is what counts.
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), &target[0], target.size());
    // readlink cuts silently and adds no terminator, so a full buffer counts as failure.
    if (n <= 0 || size_t(n) >= target.size())
        return false;
    target.resize(size_t(n));
    const size_t slash = target.rfind('/');
    if (target[0] != '/' || slash == std::string::npos)
        return false;
    const std::string folder = slash == 0 ? std::string("/") : target.substr(0, slash);
    struct stat found, wanted;
    // Comparing inodes lets two spellings of one folder match.
    return ::stat(folder.c_str(), &found) == 0 && ::stat(QFile::encodeName(path).constData(), &wanted) == 0
        && found.st_dev == wanted.st_dev && found.st_ino == wanted.st_ino;
}

QSettings::Format SafeIni::format()
{
    return registered();
}
