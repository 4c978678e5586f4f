#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The signed description of one update: beside an installer at URL U the
// platform serves U.manifest, the UTF-8 JSON
//   {"file":"<file name of U>","version":"<dotted version>","sha256":"<64 lower-case hex>"}
// and U.manifest.sig, the 64-byte raw Ed25519 signature of the manifest's
// bytes as served. The signature binds the version to the installer's bytes,
// so an old signed installer cannot be passed off as new, and the version
// that counts is the manifest's, never the push's.
class UpdateManifest final
{
public:
    static constexpr qint64 MaxSize = 64 * 1024;

    enum class Verdict {
        Accepted,
        BadSignature, // not signed by the trusted key
        Malformed, // not the JSON object above
        WrongFile, // describes another file than the one downloaded
        NotNewer, // at or below the installed version
        RolledBack, // listed in update-failed.json
    };

    QString file;
    QString version;
    QByteArray sha256; // 64 lower-case hex digits

    // Checks manifest and signature against the trusted key, the file name of
    // the URL, the installed version and the versions rolled back before.
    // On Accepted *out holds the manifest; otherwise *why says why (one line
    // for the log).
    static Verdict check(const QByteArray &manifest, const QByteArray &signature, const QByteArray &publicKey,
        const QString &fileName, const QString &installedVersion, const QStringList &failedVersions,
        UpdateManifest *out, QString *why);
    // Whether the file at path has the manifest's SHA-256.
    bool matches(const QString &path) const;
    // Lower-case hex SHA-256 of a file's bytes; empty when it cannot be read.
    static QByteArray sha256Of(const QString &path);
    // The versions listed in <stateFolder>/update-failed.json
    // ({"versions":["4.1.5", ...]}); none when the file is absent. A file that
    // cannot be read as that list lists nothing, with a warning.
    static QStringList failedVersions(const QString &stateFolder);
};
