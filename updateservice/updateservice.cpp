/*
 * Serves rollback and update requests for the tonvale package, one run at a time under a lock. An
 * update goes from the request's URL to a signed manifest, then through version checks to the
 * package itself, whose hash and fields must match the manifest before dpkg installs it. The
 * package being replaced is kept as previous.deb, and a pending record opens a time window in
 * which serveRollback may put it back. The cache and records folders carry this state from one run
 * to the next. run must open the folders and take the lock before the other steps, since they work
 * on those descriptors.
 */
#include "updateservice.h"

#include "child.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using RootIo::Fd;

namespace RootText {

// Makes text from outside fit for one log line. A newline comes out as \x0a, and the backslash is
// escaped as well, so an escape in the output cannot be confused with the same characters in the
// input.
std::string escaped(const std::string &text, std::size_t max)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // max counts input bytes, not output: a single byte can grow to four characters.
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    if (text.size() > max)
        out += "...";
    return out;
}

bool isVersion(const std::string &text)
{
    int parts = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // Nine digits at most keep every number far below the range that compareVersions
            // computes in.
            if (++digits > 9)
                return false;
        } else if (c == '.') {
            // A dot needs a digit before it, which rules out a leading dot and two in a row.
            if (digits == 0)
                return false;
            digits = 0;
            ++parts;
        } else {
            return false;
        }
    }
    // digits is 0 for an empty text or after a trailing dot. parts counts the dots, so 3 of them
    // mean four numbers.
    return digits > 0 && parts <= 3;
}

// Compares number by number and returns -1, 0 or 1. Both texts must have passed isVersion, because
// the characters are turned into digits unchecked.
int compareVersions(const std::string &a, const std::string &b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    // Runs until both texts are used up; the shorter one supplies zeros. So 1.2 equals 1.2.0, and
    // 1.10 is greater than 1.9 because 10 is compared with 9 as a number.
    while (i < a.size() || j < b.size()) {
        unsigned long long p = 0;
        unsigned long long q = 0;
        for (; i < a.size() && a[i] != '.'; ++i)
            p = p * 10 + unsigned(a[i] - '0');
        for (; j < b.size() && b[j] != '.'; ++j)
            q = q * 10 + unsigned(b[j] - '0');
        if (p != q)
            return p < q ? -1 : 1;
        // Steps over the dot, or stays at the end of a text that is already used up.
        if (i < a.size())
            ++i;
        if (j < b.size())
            ++j;
    }
    return 0;
}

// Checks the scheme, the length and the character set only, not the structure of the address.
// Spaces, quotes, backslashes, control characters and bytes beyond ASCII are refused, so an
// accepted URL can be logged as it stands.
bool isUrl(const std::string &text)
{
    if (text.size() > 2048)
        return false;
    std::size_t start = 0;
    if (text.compare(0, 8, "https://") == 0)
        start = 8;
    else if (text.compare(0, 7, "http://") == 0)
        start = 7;
    else
        return false;
    // A scheme with nothing after it is refused.
    if (text.size() == start)
        return false;
    static const std::string allowed = "[]._~:/?#@!$&()*+,;=%-";
    return std::all_of(text.begin() + long(start), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || allowed.find(c) != std::string::npos;
    });
}

} // namespace RootText

namespace {

using RootText::escaped;

// The first two names live in the records folder, the other two in the requests folder.
const char *const kPendingRecord = "update-pending.json";
const char *const kFailedRecord = "update-failed.json";
const char *const kRequest = "request.json";
const char *const kRollback = "rollback.json";
constexpr std::size_t kRecordCap = 64 * 1024;

void say(const std::string &line)
{
    // std::endl flushes, so the line is out before a child started next writes to the same stdout.
    std::cout << line << std::endl;
}

void refuse(const std::string &line)
{
    std::cerr << line << std::endl;
}

std::int64_t now()
{
    return std::int64_t(::time(nullptr));
}

// Cuts line ends and spaces from the end only, such as the newline after a tool's output; leading
// spaces stay.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<nlohmann::json> parseObject(const std::string &bytes)
{
    // The false turns exceptions off: broken JSON comes back as a discarded value, which is tested
    // next.
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

// A missing key and a value of another type look the same to the caller: both give nullopt.
std::optional<std::string> stringOf(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A folder of root's, made when missing, root's and of mode: opened and then
// set through its descriptor, never followed when it is a link.
Fd ownFolder(const std::string &path, mode_t mode)
{
    // A failure here is not lost: the mkdir below then fails as well.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // The umask cuts this mode down: under 077 a folder asked for as 0755 is made as 0700. The
    // fchmod below sets the full mode.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return Fd();
    Fd fd = RootIo::openFolder(path);
    struct stat st = {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return Fd();
    if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
        return Fd();
    // 07777 takes in the setuid, setgid and sticky bits, so stray ones are cleared as well.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
        return Fd();
    return fd;
}

// Returns true only when pem holds an Ed25519 public key and signature is the raw 64 byte
// signature over exactly these message bytes. A key that cannot be parsed, another key type or an
// OpenSSL error gives false.
bool verifyEd25519(const std::string &pem, const std::string &message, const std::string &signature)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return false;
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        return false;
    bool ok = false;
    if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && signature.size() == 64) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing and takes the message in one
        // call. The results are compared with 1, since OpenSSL can report errors with negative
        // values, which would count as true.
        ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
            && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                   reinterpret_cast<const unsigned char *>(message.data()), message.size())
                == 1;
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    return ok;
}

// Upper case is refused because the value is later compared as text with sha256Of, which writes
// lower case digits.
bool isSha256(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

} // namespace

// The paths are built from the member _root, not from the moved parameter. _root therefore has to
// be declared before them, as members are initialised in the order of their declaration. An empty
// root gives the system's own paths.
UpdateService::UpdateService(std::string root)
    : _root(std::move(root))
    , _state(_root + "/var/lib/tonvale")
    , _records(_root + "/var/lib/tonvale-update")
    , _cache(_root + "/var/cache/tonvale-update")
{
}

// Returns 0 when there was nothing to do or what was asked for succeeded, and 1 when the set-up
// failed or a request was refused or failed.
int UpdateService::run()
{
    ::umask(077);
    _stateFd = RootIo::openFolder(_state);
    if (!_stateFd.valid()) {
        // Without a state folder there can be no request, so this is a success and not an error.
        if (errno == ENOENT) {
            say("no state folder " + _state + ": nothing to do");
            return 0;
        }
        refuse("update service: " + _state + " is not a folder (" + std::strerror(errno) + ")");
        return 1;
    }
    struct stat st = {};
    // The owner of a folder can replace what is in it, so nothing below is looked up in one that
    // is not root's.
    if (::fstat(_stateFd.get(), &st) != 0 || st.st_uid != 0) {
        refuse("update service: " + _state + " is not root's folder");
        return 1;
    }
    _cacheFd = ownFolder(_cache, 0700);
    if (!_cacheFd.valid()) {
        refuse("update service: " + _cache + " is not root's own folder");
        return 1;
    }
    // Unlike the cache at 0700, this folder can be read by other accounts; its records are written
    // as 0644.
    _recordsFd = ownFolder(_records, 0755);
    if (!_recordsFd.valid()) {
        refuse("update service: " + _records + " is not root's own folder");
        return 1;
    }
    // One run at a time; the path unit may start this again while a request
    // is being served.
    const Fd lock(::openat(_cacheFd.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Waits until another run has finished. The lock is held until lock goes out of scope at the
    // end of run, and it covers the cache files, the records and the requests.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
        refuse("update service: cannot lock " + _cache + "/lock");
        return 1;
    }

    bool ok = true;
    struct stat entry = {};
    // When there is no such entry, no request is waiting, and the run goes straight on to settle
    // and clean up.
    if (::fstatat(_stateFd.get(), "updates", &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        _requestsFd = RootIo::openFolderAt(_stateFd.get(), "updates");
        if (!_requestsFd.valid()) {
            // Anything but a folder under that name goes (only the name: a
            // link is never followed); the player makes the folder again.
            refuse("update requests refused: " + _state + "/updates is not a folder (" + RootIo::kindOf(entry) + ")");
            // A real folder that could not be opened is left where it is.
            if (!S_ISDIR(entry.st_mode))
                ::unlinkat(_stateFd.get(), "updates", 0);
            ok = false;
        } else {
            // The rollback goes first because an update replaces both previous.deb and the pending
            // record, which a rollback depends on. It also lists the failed version before a new
            // request is checked against that list.
            ok = serveRollback() && ok;
            // The call stands left of && so that it runs even when the rollback failed.
            ok = serveRequest() && ok;
        }
    }
    // Comes after the requests, so an update recorded in this run is seen here too and stays
    // pending while its window is open.
    settlePending();
    // An installed package has been renamed to installed.deb by now, so package.deb is a leftover
    // of a refused or failed update.
    for (const char *name : { "manifest", "manifest.sig", "package.deb" })
        ::unlinkat(_cacheFd.get(), name, 0);
    return ok ? 0 : 1;
}

std::optional<UpdateService::Pending> UpdateService::readPending()
{
    std::string why;
    const std::optional<std::string> bytes = RootIo::readRecord(_recordsFd.get(), kPendingRecord, kRecordCap, &why);
    if (!bytes)
        return std::nullopt;
    const std::optional<nlohmann::json> doc = parseObject(*bytes);
    if (!doc)
        return std::nullopt;
    Pending pending;
    const auto from = stringOf(*doc, "from");
    const auto to = stringOf(*doc, "to");
    const auto at = doc->find("installedAt");
    // A record with a missing or malformed field counts as no pending update at all, and
    // serveRollback then refuses. Checking the versions here lets callers pass them straight to
    // compareVersions.
    if (!from || !to || !RootText::isVersion(*from) || !RootText::isVersion(*to) || at == doc->end()
        || !at->is_number_integer())
        return std::nullopt;
    pending.from = *from;
    pending.to = *to;
    pending.installedAt = at->get<std::int64_t>();
    return pending;
}

// Replaces the record as a whole. rollbackUntil is not read back by readPending: the window is
// worked out again from installedAt wherever it is tested.
bool UpdateService::writePending(const Pending &pending)
{
    const nlohmann::json doc = { { "from", pending.from }, { "to", pending.to }, { "installedAt", pending.installedAt },
        { "rollbackUntil", pending.installedAt + kHealthWindowSeconds } };
    return RootIo::writeRecord(_recordsFd.get(), kPendingRecord, doc.dump() + "\n", 0644);
}

// Gives an empty list when the record is absent, unreadable or of another form.
std::vector<std::string> UpdateService::failedVersions()
{
    std::vector<std::string> versions;
    const std::optional<std::string> bytes = RootIo::readRecord(_recordsFd.get(), kFailedRecord, kRecordCap);
    const std::optional<nlohmann::json> doc = bytes ? parseObject(*bytes) : std::nullopt;
    if (!doc)
        return versions;
    const auto list = doc->find("versions");
    if (list == doc->end() || !list->is_array())
        return versions;
    for (const nlohmann::json &v : *list) {
        // Entries that are not versions are dropped, so the rest can go to compareVersions.
        if (v.is_string() && RootText::isVersion(v.get<std::string>()))
            versions.push_back(v.get<std::string>());
    }
    return versions;
}

bool UpdateService::listAsFailed(const std::string &version)
{
    std::vector<std::string> versions = failedVersions();
    // Removes equal versions first, so the new entry does not become a duplicate. Equality is by
    // number: adding 1.2.0 replaces a listed 1.2.
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                       [&](const std::string &v) { return RootText::compareVersions(v, version) == 0; }),
        versions.end());
    versions.push_back(version);
    const nlohmann::json doc = { { "versions", versions } };
    return RootIo::writeRecord(_recordsFd.get(), kFailedRecord, doc.dump() + "\n", 0644);
}

// Drops the pending record once its window has passed, which ends the chance of a rollback.
void UpdateService::settlePending()
{
    const std::optional<Pending> pending = readPending();
    if (!pending)
        return;
    const std::int64_t t = now();
    // The window includes its first second and excludes its last: installed at 1000 with a window
    // of 600, the record would stay at 1599 and go at 1600. A clock set back to before installedAt
    // also ends it.
    if (t >= pending->installedAt && t < pending->installedAt + kHealthWindowSeconds)
        return;
    // If the removal fails nothing is said, and the next run finds the record and tries again.
    if (RootIo::removeRecord(_recordsFd.get(), kPendingRecord))
        say("update: tonvale " + pending->to + " stays (its health window is over)");
}

// Puts the program name and, for a test root, --root in front of args, so that queries read the
// same database dpkgInstall writes to.
std::vector<std::string> UpdateService::query(std::vector<std::string> args)
{
    std::vector<std::string> argv = { "dpkg-query" };
    if (!_root.empty())
        argv.push_back("--root=" + _root);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Returns an empty string when dpkg-query fails; that does not pass isVersion, so an update is
// refused.
std::string UpdateService::installedVersion()
{
    std::string out;
    RootChild::Options options;
    options.capture = &out;
    options.captureCap = 256;
    // ${Version} is dpkg-query's own format field and reaches it unchanged, as no shell is
    // involved.
    if (RootChild::run(query({ "-W", "-f", "${Version}", "tonvale" }), options) != 0)
        return std::string();
    return trimmed(out);
}

// Reads one control field from a package file. A failure gives an empty string, which does not
// match the package name or a checked version, so callers treat an unreadable package as the wrong
// one.
std::string UpdateService::debField(const std::string &deb, const char *field)
{
    std::string out;
    RootChild::Options options;
    options.capture = &out;
    options.captureCap = 256;
    if (RootChild::run({ "dpkg-deb", "-f", deb, field }, options) != 0)
        return std::string();
    return trimmed(out);
}

// Also serves to go back: dpkg --install accepts an older version and only warns about the
// downgrade.
bool UpdateService::dpkgInstall(const std::string &deb)
{
    std::vector<std::string> argv = { "dpkg" };
    if (!_root.empty()) {
        // These options apply to a test root only; on the real system dpkg checks dependencies and
        // runs triggers as usual.
        argv.insert(argv.end(),
            { "--root=" + _root, "--force-script-chrootless", "--force-depends", "--log=/dev/null", "--no-triggers" });
    }
    argv.insert(argv.end(), { "--install", deb });
    return RootChild::run(argv) == 0;
}

std::optional<std::string> UpdateService::readCache(const char *name, std::size_t cap)
{
    return RootIo::readRecord(_cacheFd.get(), name, cap);
}

// Fetches url into the cache folder under name, replacing what an earlier run left there. On false
// a partial file may remain, so callers must not read it; run removes it at the end.
bool UpdateService::download(const std::string &url, const char *name, unsigned long long cap, int maxSeconds)
{
    ::unlinkat(_cacheFd.get(), name, 0);
    // O_EXCL makes sure this is a new file, which is why the old name is unlinked first.
    const Fd out(::openat(_cacheFd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        refuse("update refused: " + cachePath(name) + " cannot be made");
        return false;
    }
    // Only http and https; a redirect only to https, so that https never
    // turns into plain http. --globoff: the URL is one address, never a
    // pattern of many. The file size limit stops what --max-filesize cannot
    // see coming (a body without a length).
    RootChild::Options options;
    // curl writes to this open descriptor and is given no file name.
    options.stdoutFd = out.get();
    options.fileSizeLimit = cap;
    // -q has to come first for curl to ignore its configuration file. A transfer slower than 1024
    // bytes a second for 60 seconds is given up, as is one that exceeds maxSeconds in total.
    const int code
        = RootChild::run({ "curl", "-q", "--fail", "--silent", "--show-error", "--globoff", "--location",
                             "--max-redirs", "5", "--proto", "=https,http", "--proto-redir", "=https",
                             "--connect-timeout", "30", "--max-time", std::to_string(maxSeconds), "--speed-limit",
                             "1024", "--speed-time", "60", "--max-filesize", std::to_string(cap), "--", url },
            options);
    // A curl killed by a signal lands here too, with 128 plus the signal as its code.
    if (code != 0) {
        refuse("update refused: download of " + escaped(url) + " failed (curl exit " + std::to_string(code) + ")");
        return false;
    }
    struct stat st = {};
    if (::fstat(out.get(), &st) != 0 || static_cast<unsigned long long>(st.st_size) > cap) {
        refuse("update refused: download of " + escaped(url) + " is larger than " + std::to_string(cap) + " bytes");
        return false;
    }
    return true;
}

bool UpdateService::trustedKey(std::string *pem, std::string *path)
{
    // Root's override in /etc, else the release key the package ships. Only
    // a file root owns and nobody else can write counts.
    for (const std::string &candidate :
        { _root + "/etc/tonvale/update-key.pem", _root + "/usr/lib/tonvale/update-key.pem" }) {
        // The first candidate that passes the checks wins. An override that fails them is passed
        // over, and the shipped key is tried next.
        const Fd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st = {};
        // 022 stands for the write bits of group and others: mode 0644 passes, while 0664 leaves
        // 020 and is refused.
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0
            || (st.st_mode & 022) != 0 || st.st_size > 65536)
            continue;
        std::string bytes(std::size_t(st.st_size), '\0');
        // One read has to deliver the whole file; a short read rules the candidate out.
        if (::read(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            continue;
        *pem = bytes;
        *path = candidate;
        return true;
    }
    return false;
}

// Returns the file's hash as 64 lower case hex digits, or an empty string on a failure, which
// cannot equal a value that passed isSha256.
std::string UpdateService::sha256Of(const char *name)
{
    const Fd fd(::openat(_cacheFd.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return std::string();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    // Hashes in pieces of 64 KiB, so a large package does not have to fit in memory. End of file
    // leaves ok true; a read error clears it before the loop ends.
    while (ok) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buffer.data(), std::size_t(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Runs its checks from cheap to costly, and nothing is installed until all of them have passed.
// Only the URL steers the downloads before the signature is verified; the facts about the release
// come from the manifest.
bool UpdateService::serveRequest()
{
    // Taking the request also removes it, so a refused or failed update is not tried again until a
    // new request is written.
    const RootIo::Taken taken = RootIo::takeRequest(_requestsFd.get(), kRequest, kRequestCap);
    if (taken.kind == RootIo::Taken::Kind::Absent)
        return true;
    if (taken.kind == RootIo::Taken::Kind::Refused) {
        refuse("update request " + _state + "/updates/" + kRequest + " refused: " + taken.why);
        return false;
    }
    const std::optional<nlohmann::json> doc = parseObject(taken.bytes);
    const std::optional<std::string> url = doc ? stringOf(*doc, "url") : std::nullopt;
    // This version is required but only logged; the decision rests on the version in the signed
    // manifest.
    const std::optional<std::string> offered = doc ? stringOf(*doc, "version") : std::nullopt;
    if (!url || !offered) {
        refuse("update request refused: not a JSON object with the strings \"url\" and \"version\"");
        return false;
    }
    if (!RootText::isUrl(*url)) {
        refuse("update request refused: not an http or https URL: " + escaped(*url));
        return false;
    }
    say("update request: version " + escaped(*offered) + " from " + *url);

    // Takes the file name from the URL: a path ending in /pool/app.deb?x=1 gives app.deb. The
    // query is cut first, because it may contain slashes of its own.
    std::string name = url->substr(0, url->find_first_of("?#"));
    name = name.substr(name.rfind('/') + 1);
    if (!download(*url + ".manifest", "manifest", kManifestCap, kSmallMaxSeconds)
        || !download(*url + ".manifest.sig", "manifest.sig", kSignatureCap, kSmallMaxSeconds))
        return false;
    std::string pem;
    std::string keyPath;
    if (!trustedKey(&pem, &keyPath)) {
        refuse("update refused: no trusted key (root's " + _root + "/etc/tonvale/update-key.pem or " + _root
            + "/usr/lib/tonvale/update-key.pem)");
        return false;
    }
    // Read once: the bytes that are verified are the same ones parsed below.
    const std::optional<std::string> manifestBytes = readCache("manifest", kManifestCap);
    const std::optional<std::string> signature = readCache("manifest.sig", kSignatureCap);
    if (!manifestBytes || !signature || !verifyEd25519(pem, *manifestBytes, *signature)) {
        refuse("update refused: the manifest's signature does not verify with " + keyPath);
        return false;
    }
    // Signed: from here on the manifest is the release's word.
    const std::optional<nlohmann::json> manifest = parseObject(*manifestBytes);
    const std::optional<std::string> file = manifest ? stringOf(*manifest, "file") : std::nullopt;
    const std::optional<std::string> version = manifest ? stringOf(*manifest, "version") : std::nullopt;
    const std::optional<std::string> sha256 = manifest ? stringOf(*manifest, "sha256") : std::nullopt;
    // A signed size lowers the download limit from the general cap to exactly that many bytes.
    unsigned long long cap = kPackageCap;
    bool sized = true;
    if (manifest && manifest->contains("size")) {
        const nlohmann::json &size = (*manifest)["size"];
        // Only a whole number from 1 to kPackageCap passes; a negative number, a fraction or a
        // string is refused. The type is tested first, as get would throw on a string.
        sized = size.is_number_unsigned() && size.get<unsigned long long>() > 0
            && size.get<unsigned long long>() <= kPackageCap;
        if (sized)
            cap = size.get<unsigned long long>();
    }
    if (!file || !version || !sha256 || !RootText::isVersion(*version) || !isSha256(*sha256) || !sized) {
        refuse("update refused: the manifest is not {\"file\",\"version\",\"sha256\"}");
        return false;
    }
    // Ties the signature to this download: a validly signed manifest for another file is refused.
    if (*file != name) {
        refuse("update refused: the manifest is for " + escaped(*file) + ", the URL names " + escaped(name));
        return false;
    }
    const std::string installed = installedVersion();
    if (!RootText::isVersion(installed)) {
        refuse("update refused: the installed version \"" + escaped(installed) + "\" is not a dotted version");
        return false;
    }
    // Both orders must agree that the version is newer. An equal one such as 1.2.0 over 1.2
    // compares as 0 and is refused.
    if (RootText::compareVersions(*version, installed) <= 0
        || RootChild::run({ "dpkg", "--compare-versions", *version, "gt", installed }) != 0) {
        refuse("update refused: version " + *version + " is not newer than the installed " + installed);
        return false;
    }
    const std::vector<std::string> failed = failedVersions();
    // Compared by number, so a failed 1.2 also blocks 1.2.0.
    if (std::any_of(failed.begin(), failed.end(),
            [&](const std::string &v) { return RootText::compareVersions(v, *version) == 0; })) {
        refuse("update refused: version " + *version + " was rolled back before (update-failed.json)");
        return false;
    }

    if (!download(*url, "package.deb", cap, kPackageMaxSeconds))
        return false;
    // This ties the package to the signature: the signed manifest vouches for the hash, and the
    // hash for these bytes.
    if (sha256Of("package.deb") != *sha256) {
        refuse("update refused: the package's sha256 is not the manifest's");
        return false;
    }
    // The control fields must repeat the manifest exactly, as text: here 1.2 and 1.2.0 differ.
    const std::string package = debField(cachePath("package.deb"), "Package");
    const std::string packageVersion = debField(cachePath("package.deb"), "Version");
    if (package != "tonvale" || packageVersion != *version) {
        refuse("update refused: the package is \"" + escaped(package) + "\" \"" + escaped(packageVersion)
            + "\", the manifest says tonvale " + *version);
        return false;
    }

    // Must run before dpkg, since it may have to pack the files that are about to be replaced. Its
    // result does not stop the update; without a kept package a later rollback is refused.
    keepInstalled(installed);
    // Written before the install, so a run cut short during dpkg leaves a record of what was under
    // way. If it cannot be written, the old version stays installed.
    Pending pending { installed, *version, now() };
    if (!writePending(pending)) {
        refuse("update refused: " + std::string(kPendingRecord) + " cannot be written in " + _records);
        return false;
    }
    say("update: installing tonvale " + *version + " over " + installed);
    if (!dpkgInstall(cachePath("package.deb"))) {
        refuse("update failed: dpkg could not install tonvale " + *version);
        struct stat st = {};
        // Puts the old version back when a package of it was kept. Either way the pending record
        // goes, because this update did not take place.
        if (::fstatat(_cacheFd.get(), "previous.deb", &st, AT_SYMLINK_NOFOLLOW) == 0
            && dpkgInstall(cachePath("previous.deb")))
            say("update: tonvale " + installed + " installed again");
        RootIo::removeRecord(_recordsFd.get(), kPendingRecord);
        return false;
    }
    // The health window opens when the new version is in place.
    pending.installedAt = now();
    // If this write fails, the record from before the install remains, and the window counts from
    // that earlier time.
    if (!writePending(pending))
        refuse("update: " + std::string(kPendingRecord) + " cannot be written in " + _records);
    ::renameat(_cacheFd.get(), "package.deb", _cacheFd.get(), "installed.deb");
    say("update: tonvale " + *version + " installed (was " + installed + ")");
    return true;
}

// Goes back to previous.deb only if the named version is both the pending update and the installed
// one, the window is open and the kept package is the one the update replaced. The request can
// name a version but cannot choose what gets installed.
bool UpdateService::serveRollback()
{
    const RootIo::Taken taken = RootIo::takeRequest(_requestsFd.get(), kRollback, kRequestCap);
    if (taken.kind == RootIo::Taken::Kind::Absent)
        return true;
    if (taken.kind == RootIo::Taken::Kind::Refused) {
        refuse("rollback request " + _state + "/updates/" + kRollback + " refused: " + taken.why);
        return false;
    }
    const std::optional<nlohmann::json> doc = parseObject(taken.bytes);
    const std::optional<std::string> failed = doc ? stringOf(*doc, "failed") : std::nullopt;
    if (!failed || !RootText::isVersion(*failed)) {
        refuse("rollback request refused: not {\"failed\":\"<version>\"}");
        return false;
    }
    const std::string installed = installedVersion();
    say("rollback request: version " + *failed + " failed (installed: " + escaped(installed) + ")");
    const std::optional<Pending> pending = readPending();
    if (!pending) {
        refuse("rollback refused: no update this service installed is pending (asked for " + *failed + ")");
        return false;
    }
    if (RootText::compareVersions(*failed, pending->to) != 0) {
        refuse("rollback refused: " + *failed + " is not the pending update " + pending->to);
        return false;
    }
    // The package may have been changed by other means since the update, for instance with apt;
    // then previous.deb is no longer the step before it.
    if (RootText::compareVersions(*failed, installed) != 0) {
        refuse("rollback refused: " + *failed + " is not the installed version " + escaped(installed));
        return false;
    }
    const std::int64_t t = now();
    // The same bounds as in settlePending; the check is needed here because this runs before the
    // expired record is removed.
    if (t < pending->installedAt || t >= pending->installedAt + kHealthWindowSeconds) {
        refuse("rollback refused: the health window of " + *failed + " is over (installed "
            + std::to_string(t - pending->installedAt) + " s ago, a rollback is honoured within "
            + std::to_string(kHealthWindowSeconds) + " s)");
        return false;
    }
    struct stat st = {};
    if (::fstatat(_cacheFd.get(), "previous.deb", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        refuse("rollback refused: no package was kept to go back to from " + installed);
        return false;
    }
    const std::string previous = debField(cachePath("previous.deb"), "Version");
    // Makes sure the kept file really holds the version recorded as from, so a leftover of another
    // update is not installed.
    if (debField(cachePath("previous.deb"), "Package") != "tonvale" || previous != pending->from) {
        refuse("rollback refused: the kept package is not tonvale " + pending->from);
        return false;
    }
    say("rollback: installing tonvale " + previous + " again over " + installed);
    // The pending record stays on a failure, so a new rollback request can still succeed within
    // the window.
    if (!dpkgInstall(cachePath("previous.deb"))) {
        refuse("rollback failed: dpkg could not install tonvale " + previous);
        return false;
    }
    ::renameat(_cacheFd.get(), "previous.deb", _cacheFd.get(), "installed.deb");
    // Only logged, because the old version is already in place. Without this entry serveRequest
    // would accept the failed version again.
    if (!listAsFailed(*failed))
        refuse("rollback: " + std::string(kFailedRecord) + " cannot be written in " + _records);
    // With the record gone, a second rollback request is refused.
    RootIo::removeRecord(_recordsFd.get(), kPendingRecord);
    say("rollback: tonvale " + previous + " installed again, " + *failed + " listed as failed");
    return true;
}

// Leaves previous.deb holding the installed version, or no such file at all. It first reuses the
// package that version was installed from, and otherwise builds one from the installed files.
bool UpdateService::keepInstalled(const std::string &installed)
{
    ::unlinkat(_cacheFd.get(), "previous.deb", 0);
    struct stat st = {};
    // installed.deb may be out of date if another tool has installed a version since, so its name
    // and version are read from the file itself. The rename moves it, so it no longer exists as
    // installed.deb.
    if (::fstatat(_cacheFd.get(), "installed.deb", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && debField(cachePath("installed.deb"), "Package") == "tonvale"
        && debField(cachePath("installed.deb"), "Version") == installed
        && ::renameat(_cacheFd.get(), "installed.deb", _cacheFd.get(), "previous.deb") == 0) {
        say("update: kept tonvale " + installed + " for a rollback (the package it was installed from)");
        return true;
    }
    // Built under a temporary name, so previous.deb appears only when the package is complete.
    if (repackInstalled(cachePath("previous.deb.tmp"))
        && ::renameat(_cacheFd.get(), "previous.deb.tmp", _cacheFd.get(), "previous.deb") == 0) {
        say("update: kept tonvale " + installed + " for a rollback (packed again from its installed files)");
        return true;
    }
    ::unlinkat(_cacheFd.get(), "previous.deb.tmp", 0);
    refuse("update: a rollback to tonvale " + installed
        + " is impossible: its package is not kept and its installed files cannot be packed again");
    return false;
}

// Wraps repackInto with what must be undone however it ends: the umask, which holds for the whole
// process and its children, the work folder and the list of checksums.
bool UpdateService::repackInstalled(const std::string &out)
{
    // The package's own modes, not the service's private ones.
    const mode_t old = ::umask(022);
    const std::string work = cachePath("repack");
    const bool ok = repackInto(work, out);
    ::umask(old);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    std::filesystem::remove(cachePath("repack.md5sums"), ignored);
    return ok;
}

// Packs the installed files (checked against the md5sums dpkg recorded when
// it installed them) and the installed control files into the package out:
// a first update after an install by apt has no package of ours to go back
// to. Everything read here is root's: the package's files and dpkg's
// database.
bool UpdateService::repackInto(const std::string &work, const std::string &out)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::remove_all(work, error);
    // create_directories returns false when the folder already exists, so an old work folder that
    // could not be removed stops the repack instead of being mixed in.
    if (!fs::create_directories(work + "/DEBIAN", error))
        return false;
    // Writes one of the package's installed control files to to, and returns true only if
    // dpkg-query succeeded.
    const auto show = [&](const char *control, const std::string &to) {
        const Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        RootChild::Options options;
        options.stdoutFd = fd.get();
        // The descriptor is tested before the run because -1 would mean the service's own stdout.
        return fd.valid() && RootChild::run(query({ "--control-show", "tonvale", control }), options) == 0;
    };
    std::string text;
    RootChild::Options capture;
    capture.capture = &text;
    capture.captureCap = 16 << 20;
    if (RootChild::run(query({ "--control-list", "tonvale" }), capture) != 0)
        return false;
    // A copy, as text receives the output of later queries too.
    const std::string controls = text;
    std::vector<std::string> conffiles;
    if (show("conffiles", work + "/DEBIAN/conffiles")) {
        std::ifstream in(work + "/DEBIAN/conffiles");
        for (std::string line; std::getline(in, line);)
            conffiles.push_back(trimmed(line));
    } else {
        // show has already created the file by the time dpkg-query fails, so the empty one is
        // removed again.
        fs::remove(work + "/DEBIAN/conffiles", error);
    }
    std::istringstream names(controls);
    // conffiles was dealt with above; a control file with a name not tested here is not copied.
    for (std::string control; names >> control;) {
        if (control == "md5sums") {
            if (!show("md5sums", work + "/DEBIAN/md5sums"))
                return false;
            // Conffiles are root's to change: they are packed as they are.
            std::ifstream in(work + "/DEBIAN/md5sums");
            std::ofstream sums(cachePath("repack.md5sums"));
            for (std::string line; std::getline(in, line);) {
                // A line is a hash, two spaces and a path without a leading slash. With usr/bin/x
                // it gives /usr/bin/x, the form in which conffiles are listed.
                const std::size_t gap = line.find("  ");
                if (gap == std::string::npos)
                    return false;
                const std::string path = "/" + line.substr(gap + 2);
                if (std::find(conffiles.begin(), conffiles.end(), path) == conffiles.end())
                    sums << line << "\n";
            }
            // Closed before md5sum reads the file, so that its contents are written out; a failed
            // write shows in sums below.
            sums.close();
            RootChild::Options check;
            check.stdoutFd = -2;
            // The listed paths are relative, so md5sum has to run at the top of the installed
            // tree.
            check.workingFolder = _root + "/";
            // One changed or missing file ends the repack, so a package that differs from what
            // dpkg installed is not passed off as the old version.
            if (!sums
                || RootChild::run({ "md5sum", "--check", "--quiet", "--strict", cachePath("repack.md5sums") }, check)
                    != 0)
                return false;
        } else if (control == "preinst" || control == "postinst" || control == "prerm" || control == "postrm") {
            const std::string script = work + "/DEBIAN/" + control;
            // show creates files without execute permission, and dpkg-deb refuses maintainer
            // scripts that lack it.
            if (!show(control.c_str(), script) || ::chmod(script.c_str(), 0755) != 0)
                return false;
        }
    }
    if (RootChild::run(query({ "-W", "-f",
                           "Package: ${Package}\nVersion: ${Version}\nArchitecture: ${Architecture}\n"
                           "Maintainer: ${Maintainer}\nInstalled-Size: ${Installed-Size}\nDepends: ${Depends}\n"
                           "Section: ${Section}\nPriority: ${Priority}\nDescription: ${Description}\n",
                           "tonvale" }),
            capture)
        != 0)
        return false;
    {
        // Fields the installed package does not have are left out.
        std::istringstream in(text);
        std::ofstream control(work + "/DEBIAN/control");
        for (std::string line; std::getline(in, line);) {
            const std::size_t colon = line.find(':');
            // Drops a line such as Depends: with only spaces after the colon. The last test wants
            // nothing but letters and hyphens before the colon; a continuation line of the
            // description starts with a space and is therefore kept even if it ends in a colon.
            if (colon != std::string::npos && line.find_first_not_of(' ', colon + 1) == std::string::npos
                && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == colon)
                continue;
            control << line << "\n";
        }
        if (!control)
            return false;
    }
    if (RootChild::run(query({ "-L", "tonvale" }), capture) != 0)
        return false;
    std::istringstream list(text);
    for (std::string path; std::getline(list, path);) {
        if (path.empty() || path[0] != '/')
            continue; // diversion notes
        const std::string from = _root + path;
        const std::string to = work + path;
        struct stat st = {};
        // lstat does not follow links, so a link to a folder goes on to cp and is packed as a
        // link.
        if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The list can name a folder that exists already, such as the top one. That returns
            // false without being a failure, so only error is tested. New folders get 0755 from
            // the umask of 022.
            fs::create_directories(to, error);
            if (error)
                return false;
            continue;
        }
        fs::create_directories(fs::path(to).parent_path(), error);
        // -P copies a link as a link. Ownership is not preserved; the build below sets it to root.
        // A listed file that is missing makes cp fail, and the repack with it.
        if (error || RootChild::run({ "cp", "-P", "--preserve=mode,timestamps", "--", from, to }) != 0)
            return false;
    }
    RootChild::Options quiet;
    quiet.stdoutFd = -2;
    // The exit code alone decides; the tool's normal output is discarded.
    return RootChild::run({ "dpkg-deb", "--root-owner-group", "--build", work, out }, quiet) == 0;
}
