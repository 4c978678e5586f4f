#pragma once

#include "fdio.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// The root side of updates on a package install. A store account talks to it
// only through two request files in the requests folder of the shared state
// folder (<state>/updates):
//
//   request.json   {"url":"U","version":"4.1.5"}   written by the player
//   rollback.json  {"failed":"4.1.5"}              written by the launcher
//
// Everything else it keeps in folders of its own, which no store account can
// write:
//
//   /var/lib/tonvale-update (root's, 0755: every account reads it)
//     update-pending.json {"from","to","installedAt","rollbackUntil"}: the
//       update this service installed last, while its health window is open
//     update-failed.json  {"versions":[...]}: versions rolled back, never
//       installed again
//   /var/cache/tonvale-update (root's only, 0700)
//     the downloads being checked, installed.deb (the package the installed
//     version came from) and previous.deb (the one kept for a rollback)
//
// A rollback is honoured only for the update this service installed itself
// (its pending record) and only within kHealthWindowSeconds of the install:
// after that the update stands, and a request to take it back is refused.
class UpdateService final
{
public:
    // The update's first starts are watched by the launchers (90 s to start
    // well, or three abnormal exits with the launcher's pauses between them);
    // ten minutes cover that with room, and bound how long after an install
    // any store account can ask to take it back.
    static constexpr std::int64_t kHealthWindowSeconds = 600;
    static constexpr std::size_t kRequestCap = 4096;
    static constexpr std::size_t kManifestCap = 64 * 1024;
    static constexpr std::size_t kSignatureCap = 4096;
    // A package when the manifest does not give its size.
    static constexpr unsigned long long kPackageCap = 512ull * 1024 * 1024;
    // Transfer times: the manifest and its signature are small, a package
    // of the cap at 1 MiB/s takes under nine minutes. Together with the
    // installs they fit in the unit's TimeoutStartSec.
    static constexpr int kSmallMaxSeconds = 60;
    static constexpr int kPackageMaxSeconds = 15 * 60;

    // root: empty on a store PC; a throwaway root for tests (dpkg --root,
    // every path inside it).
    explicit UpdateService(std::string root);

    // Serves a rollback request and an update request, if there are any;
    // 0 when everything asked was done (or nothing was asked), 1 otherwise.
    int run();

private:
    struct Pending
    {
        std::string from;
        std::string to;
        std::int64_t installedAt = 0;
    };

    bool serveRequest();
    bool serveRollback();
    void settlePending();

    std::optional<Pending> readPending();
    bool writePending(const Pending &pending);
    std::vector<std::string> failedVersions();
    bool listAsFailed(const std::string &version);

    std::string installedVersion();
    std::string debField(const std::string &deb, const char *field);
    bool dpkgInstall(const std::string &deb);
    bool keepInstalled(const std::string &installed);
    bool repackInstalled(const std::string &out);
    bool repackInto(const std::string &work, const std::string &out);
    std::vector<std::string> query(std::vector<std::string> args);
    bool download(const std::string &url, const char *name, unsigned long long cap, int maxSeconds);
    std::optional<std::string> readCache(const char *name, std::size_t cap);
    bool trustedKey(std::string *pem, std::string *path);
    std::string sha256Of(const char *name);

    std::string cachePath(const char *name) const { return _cache + "/" + name; }

    std::string _root;
    std::string _state;
    std::string _records;
    std::string _cache;
    RootIo::Fd _stateFd;
    RootIo::Fd _recordsFd;
    RootIo::Fd _cacheFd;
    RootIo::Fd _requestsFd;
};

namespace RootText {
// Printable ASCII as it is, anything else as \xHH, cut after max bytes:
// what a store account wrote, made safe for one journal line.
std::string escaped(const std::string &text, std::size_t max = 300);
// A dotted version: 1 to 4 parts of at most 9 digits.
bool isVersion(const std::string &text);
// Part by part, a missing part counting as 0: -1, 0 or 1.
int compareVersions(const std::string &a, const std::string &b);
// An http or https URL of at most 2048 characters without spaces, quotes,
// braces or backslashes.
bool isUrl(const std::string &text);
} // namespace RootText
