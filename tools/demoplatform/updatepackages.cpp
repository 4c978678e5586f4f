/*
 * Finds the files the platform may hand out from one folder and builds the offer for the newest
 * package. Both go through filePath(), so latest() offers only a package that can also be served
 * by its name. Nothing is cached: each call looks at the disk again.
 */
#include "updatepackages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Made absolute once, so a later change of the working directory does not move the folder.
UpdatePackages::UpdatePackages(const QString &folder, std::string baseUrl)
    : _folder(QDir(folder).absolutePath())
    , _baseUrl(std::move(baseUrl))
{
}

bool UpdatePackages::isPlainName(const std::string &name)
{
    // The first character may not be a dot, which rules out "..", and a slash is allowed nowhere,
    // so a name cannot lead to another folder.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(QString::fromStdString(name)).hasMatch();
}

QString UpdatePackages::filePath(const std::string &name) const
{
    if (!isPlainName(name))
        return QString();
    const QString path = _folder + QLatin1Char('/') + QString::fromStdString(name);
    const QFileInfo info(path);
    // isFile() follows links and is true for a link to a file, so links need their own test.
    if (info.isSymLink() || !info.isFile())
        return QString();
    return path;
}

// The error pointer is written without a null check, so callers must pass a valid one; it is left
// untouched on success.
std::optional<UpdatePackages::Offer> UpdatePackages::latest(std::string *error) const
{
    QFile file(_folder + QLatin1Char('/') + QLatin1String(kManifest));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = std::string("no ") + kManifest + " in the update folder";
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which fails the is_object()
    // test below. That test and contains() must come before at(), which throws on a missing key.
    const json manifest = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("file") || !manifest.at("file").is_string()
        || !manifest.contains("version") || !manifest.at("version").is_string()) {
        *error = std::string(kManifest) + " must be an object with the texts \"file\" and \"version\"";
        return std::nullopt;
    }
    Offer offer;
    offer.file = manifest.at("file").get<std::string>();
    offer.version = manifest.at("version").get<std::string>();
    // Accepts "4" and "4.1.5", but not "v4" or "4.1.".
    static const QRegularExpression version(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!version.match(QString::fromStdString(offer.version)).hasMatch()) {
        *error = std::string(kManifest) + ": version must be dotted numbers such as 4.1.5";
        return std::nullopt;
    }
    if (filePath(offer.file).isEmpty()) {
        *error = std::string(kManifest) + ": " + offer.file + " is not a file of the update folder";
        return std::nullopt;
    }
    // Plain names need no escaping in a URL path.
    offer.url = _baseUrl + kUrlPrefix + offer.file;
    // A missing companion file only clears the flag and does not withdraw the offer. Presence
    // alone is tested here, not content.
    offer.signature
        = !filePath(offer.file + ".manifest").isEmpty() && !filePath(offer.file + ".manifest.sig").isEmpty();
    return offer;
}
