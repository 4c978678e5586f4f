/*
 * Finds the Ed25519 public key that updates are checked against and verifies detached signatures
 * through OpenSSL. trustedPublicKey() takes the key from the settings or falls back to the
 * built-in one. verify() loads a file and its signature and passes them to verifyData(), where the
 * check itself happens. A configured key that cannot be used comes back empty, and the size test
 * in verifyData() turns that into a plain false.
 */
#include "installersignature.h"

#include <QDebug>
#include <QFile>
#include <QSettings>

#include <openssl/evp.h>

#include <memory>

namespace {

// Public half of the Tonvale release key. The private half never enters the
// repository; installers are signed with scripts/sign-installer.sh.
constexpr char ReleasePublicKey[] = "1XHf/W7M/gZBFlqZudg9zfy3+W/YP8Myu9DpaiUGFxM=";
constexpr qint64 PublicKeySize = 32;

struct PkeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

QByteArray InstallerSignature::defaultPublicKey()
{
    return QByteArray::fromBase64(ReleasePublicKey);
}

QByteArray InstallerSignature::trustedPublicKey(const QString &programDir)
{
    QSettings ini(programDir + QStringLiteral("/Update.ini"), QSettings::IniFormat);
    const QVariant value = ini.value(QStringLiteral("Signature/PublicKey"));
    // Only an absent entry falls back to the default. An entry that is present but blank decodes
    // to zero bytes and is refused by the size test below.
    if (!value.isValid())
        return defaultPublicKey();
    // Without the abort option Qt skips illegal characters, so a mistyped entry could still decode
    // to some other 32-byte key.
    const auto decoded = QByteArray::fromBase64Encoding(
        value.toString().trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PublicKeySize) {
        qWarning() << "invalid public key in" << ini.fileName();
        return QByteArray();
    }
    return decoded.decoded;
}

bool InstallerSignature::verify(const QString &file, const QString &signatureFile, const QByteArray &publicKey)
{
    QFile sigFile(signatureFile);
    if (!sigFile.open(QIODevice::ReadOnly) || sigFile.size() != SignatureSize)
        return false;
    const QByteArray signature = sigFile.readAll();

    // Ed25519 signs the message in one pass (OpenSSL 3.0 has no streaming
    // Ed25519ph), so the whole file is read.
    QFile signedFile(file);
    if (!signedFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray message = signedFile.readAll();
    // readAll() does not report a read error itself; a message cut short shows only as a size
    // difference.
    if (message.size() != signedFile.size())
        return false;
    return verifyData(message, signature, publicKey);
}

bool InstallerSignature::verifyData(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey)
{
    if (publicKey.size() != PublicKeySize || signature.size() != SignatureSize)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<const unsigned char *>(publicKey.constData()), static_cast<size_t>(publicKey.size())));
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Compared with 1 because the call can also return a negative value on error, which would
    // convert to true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
               static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<size_t>(message.size()))
        == 1;
}
