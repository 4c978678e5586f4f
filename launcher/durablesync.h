#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The launcher's way into the shared state folder, one implementation per OS.
// Every store account can write that folder, so nothing in it is opened by
// name: a folder is opened once, one component at a time without following a
// link another account could have put there, and every entry is opened
// relative to it, without following a link, and checked after opening (a
// regular file, or a folder where one is wanted). A temporary file gets a name
// nobody can guess and is created only when the name is free. Renames stay
// within the folder. What another account planted under a name we use (a
// link, a folder, a FIFO) is set aside within the folder (renamed to
// "<name>.planted-<random>") and reported, so the program goes on with a
// file of its own; where it cannot be moved (not ours in a sticky folder)
// the operation is refused.
//
// Windows keeps these folders under an ACL; there the same checks are made
// with reparse points (links, junctions) in place of links.
//
// The player keeps its own copy (the programs share no code).
//
// No Qt here: the Windows side is compiled and tested on its own. Paths and
// names are UTF-8.
namespace LauncherSync {

// Puts the contents of the open file fd on the disk (a C runtime descriptor).
bool file(int fd);

// What is under a name in a folder.
enum class Entry {
    Missing,
    File, // a regular file
    Folder, // a real folder (not a link to one)
    Planted, // a link, a FIFO, a device or a socket, or a folder where a file is wanted
    Failed, // the system refused to say
};

class Folder final
{
public:
    // Told, once per thing set aside or refused, what it was: a text for
    // the log (names as they are; the caller escapes them).
    using Report = std::function<void(const std::string &what)>;

    Folder();
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // Opens the folder at path. Links are followed only where no other
    // account can have made them (in a folder only root or this account can
    // write); every other component must be a real folder. With create,
    // missing components are made (mode 0775 before the umask), and a
    // planted thing in place of one is set aside first. Folders this
    // account owns on the way below a shared one are made group-writable
    // (the group of store accounts shares them), and so are files of ours
    // this folder opens or creates: through the descriptor, never a name; a
    // file of another account is left as it is. Windows leaves that to the
    // folder's ACL.
    static Folder open(const std::string &path, bool create, const Report &report, std::string *why);
    bool isOpen() const;
    const std::string &path() const;

    // A folder below this one, opened and checked the same way.
    Folder subfolder(const std::string &name, bool create, std::string *why) const;

    // What is under name now (a link is Planted, never followed).
    Entry inspect(const std::string &name) const;

    // Opens name for reading: a descriptor of a regular file, else -1 and
    // *entry says why (Missing, or Planted once it was set aside). Never
    // blocks on a FIFO.
    int openRead(const std::string &name, Entry *entry) const;
    // Opens name for appending, creating it (mode before the umask) when it
    // is missing; a planted thing there is set aside and a file made in its
    // place. -1 when the system refused.
    int openAppend(const std::string &name, int mode, std::string *why) const;
    // Creates a new file "<prefix>.<random>" that did not exist before
    // (never an existing name, never through a link): its descriptor, and
    // its name in *name.
    int createTemporary(const std::string &prefix, int mode, std::string *name, std::string *why) const;
    // Renames from over to within this folder in one step: at every moment
    // to names the old file or the new one. A folder planted at to is set
    // aside first.
    bool replace(const std::string &from, const std::string &to, std::string *why) const;
    // Removes name when it is a file or a link (never what a link points
    // to). True when nothing is under name afterwards, or only a folder
    // (which is set aside).
    bool remove(const std::string &name) const;
    // Renames name to "<name>.planted-<random>" and reports it. False when
    // it could not be moved (it was reported as refused).
    bool setAside(const std::string &name, const char *what) const;
    // Removes name with everything below it, each folder opened relative to
    // the one above without following a link (a link is removed itself,
    // never what it names). True when nothing is under name afterwards.
    bool removeTree(const std::string &name) const;
    // The names in this folder (without "." and "..").
    std::vector<std::string> names() const;
    // The folder's entries onto the disk (a file created, renamed or
    // removed in it). Windows keeps them with the rename itself.
    bool sync() const;

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
};

} // namespace LauncherSync
