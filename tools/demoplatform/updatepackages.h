#pragma once

#include <QString>
#include <optional>
#include <string>

// Update packages the platform offers to players: the files of one folder,
// served by plain file name under /updates/, and the package its manifest
// "latest.json" ({"file": "TonvaleSetup.run", "version": "4.1.5"}) names as the
// newest. The manifest is read at every call, so a new package can be dropped
// in while the platform runs. Safe to use from any thread.
class UpdatePackages final
{
public:
    static constexpr const char *kManifest = "latest.json";
    static constexpr const char *kUrlPrefix = "/updates/";

    struct Offer
    {
        std::string file;
        std::string version;
        std::string url; // public URL of the installer
        bool signature = false; // whether <file>.manifest and <file>.manifest.sig lie beside it
    };

    // folder: the packages; baseUrl: the platform's public URL (no trailing "/").
    UpdatePackages(const QString &folder, std::string baseUrl);

    // The file to serve for a requested name; empty unless the name is a plain
    // file name (letters, digits, "_", "-", "." but not first) of a regular
    // file directly inside the folder. Symbolic links are not followed.
    QString filePath(const std::string &name) const;
    // The newest package, or nullopt with the reason in error.
    std::optional<Offer> latest(std::string *error) const;

    static bool isPlainName(const std::string &name);

private:
    QString _folder;
    std::string _baseUrl;
};
