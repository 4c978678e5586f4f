#pragma once

#include <QByteArray>
#include <QString>

// Ed25519 detached signatures. The updater runs the installer with
// administrator rights, so only what the trusted release key signed (the
// update manifest, which names the installer's SHA-256) may run. The trusted
// key is a setting of the program folder the updater was staged from
// ("Update.ini", [Signature] PublicKey = base64 of the 32-byte raw key), read
// before anything is downloaded; the project's release key is the default.
class InstallerSignature final
{
public:
    static constexpr qint64 SignatureSize = 64;

    static QByteArray defaultPublicKey();
    // Reads the trusted key from <programDir>/Update.ini; the default when the
    // file or the key is absent. A present but malformed key yields an empty
    // array, so that nothing verifies against it.
    static QByteArray trustedPublicKey(const QString &programDir);
    // True only when signatureFile holds a valid Ed25519 signature of the
    // whole of file made with publicKey (32 raw bytes).
    static bool verify(const QString &file, const QString &signatureFile, const QByteArray &publicKey);
    // The same for a message and a signature held in memory.
    static bool verifyData(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);

private:
    InstallerSignature() = delete;
};
