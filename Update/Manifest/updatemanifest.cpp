/*
 * Decides whether a downloaded update may be installed. One step judges the signed manifest
 * against the key, the expected file name, the installed version and the versions rolled back
 * before, stopping at the first failure with a verdict and a reason. The manifest it accepts then
 * carries the hash that the installer's bytes are compared with. The rolled-back list is read
 * separately from the state folder and passed in by the caller.
 */
#include "updatemanifest.h"

#include "Install/updatesync.h"
#include "Log/updatelog.h"
#include "Manifest/updateversion.h"
#include "Signature/installersignature.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

UpdateManifest::Verdict UpdateManifest::check(const QByteArray &manifest, const QByteArray &signature,
    const QByteArray &publicKey, const QString &fileName, const QString &installedVersion,
    const QStringList &failedVersions, UpdateManifest *out, QString *why)
{
    // Nothing of the manifest is read before its signature holds.
    if (manifest.size() > MaxSize || !InstallerSignature::verifyData(manifest, signature, publicKey)) {
        *why = QStringLiteral("the manifest is not signed by the trusted key");
        return Verdict::BadSignature;
    }
    // On a parse error the document is null and the object empty, so the lookups below yield empty
    // strings instead of failing.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(manifest, &error);
    const QJsonObject object = document.object();
    const auto text = [&object](const char *key) { return object.value(QLatin1String(key)).toString(); };
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (error.error != QJsonParseError::NoError || !document.isObject() || !object.value("file").isString()
        || !object.value("version").isString() || !UpdateVersion::isValid(text("version"))
        || !hex.match(text("sha256")).hasMatch()) {
        *why = QStringLiteral("the manifest is not {\"file\",\"version\",\"sha256\"}");
        return Verdict::Malformed;
    }
    UpdateManifest manifestRead;
    manifestRead.file = text("file");
    manifestRead.version = text("version");
    manifestRead.sha256 = text("sha256").toLatin1();
    if (manifestRead.file != fileName) {
        *why = QStringLiteral("the manifest describes %1, not %2")
                   .arg(UpdateLog::safe(manifestRead.file), UpdateLog::safe(fileName));
        return Verdict::WrongFile;
    }
    // An installed version that cannot be parsed refuses every update, since nothing can be shown
    // to be newer. Parts compare as numbers: 4.1.10 passes over 4.1.9, while 4.1.0 over 4.1
    // compares as 0 and is refused.
    if (!UpdateVersion::isValid(installedVersion)
        || UpdateVersion::compare(manifestRead.version, installedVersion) <= 0) {
        *why = QStringLiteral("version %1 is not newer than the installed version %2")
                   .arg(manifestRead.version, UpdateLog::safe(installedVersion));
        return Verdict::NotNewer;
    }
    // Equality is by parts, not by text: a listed 4.2 also blocks 4.2.0.
    for (const QString &failed : failedVersions) {
        if (UpdateVersion::compare(manifestRead.version, failed) == 0) {
            *why = QStringLiteral("version %1 was rolled back before (update-failed.json)").arg(manifestRead.version);
            return Verdict::RolledBack;
        }
    }
    *out = manifestRead;
    // *out is written on this path only; after a refusal the caller's object is unchanged.
    return Verdict::Accepted;
}

bool UpdateManifest::matches(const QString &path) const
{
    const QByteArray actual = sha256Of(path);
    // The empty test matters: an unreadable file hashes to empty, which would equal the sha256 of
    // a manifest never filled in.
    return !actual.isEmpty() && actual == sha256;
}

QByteArray UpdateManifest::sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

QStringList UpdateManifest::failedVersions(const QString &stateFolder)
{
    // Opened through the folder, never following a link another account
    // put under the name (UpdateSync::Folder).
    std::string why;
    const UpdateSync::Folder folder = UpdateSync::Folder::open(
        QFile::encodeName(stateFolder).toStdString(), false,
        [](const std::string &what) {
            qWarning().noquote() << "not ours in the state folder:" << UpdateLog::safe(QString::fromStdString(what));
        },
        &why);
    UpdateSync::Entry entry = UpdateSync::Entry::Missing;
    const int fd = folder.isOpen() ? folder.openRead("update-failed.json", &entry) : -1;
    // A missing file is normal and stays silent. A planted one goes on without a descriptor, so
    // the null document below ends in the warning.
    if (fd < 0 && entry != UpdateSync::Entry::Planted)
        return {};
    QFile file;
    QStringList versions;
    // A file longer than MaxSize is cut there, so its JSON normally no longer parses and it is
    // ignored with the warning.
    const QJsonDocument document = fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
        ? QJsonDocument::fromJson(file.read(MaxSize))
        : QJsonDocument();
    const QJsonValue list = document.object().value(QStringLiteral("versions"));
    if (!list.isArray()) {
        qWarning().noquote() << "update-failed.json is not {\"versions\":[...]}, ignored:"
                             << UpdateLog::safe(stateFolder + QStringLiteral("/update-failed.json"));
        return {};
    }
    // Entries that are not strings are skipped: ["4.1.5", 7] yields just 4.1.5.
    for (const QJsonValue &value : list.toArray()) {
        if (value.isString())
            versions << value.toString();
    }
    return versions;
}
