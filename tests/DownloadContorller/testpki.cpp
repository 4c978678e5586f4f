/*
 * Makes a two-level certificate chain with OpenSSL and writes it as PEM files, for a test server
 * that speaks HTTPS. makeTestPki creates both keys, has makeCert build a self-signed CA and then a
 * server certificate signed with the CA's key, and stores the results through writePem. The CA
 * must come first, since the server certificate takes its issuer name and authority key identifier
 * from it. A null result ends the work with false, and the smart pointers free what was made so
 * far.
 */
#include "testpki.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Without an issuer the certificate names and signs itself and may sign others; with one it
// becomes a server certificate.
CertPtr makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, long serial)
{
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a small clock difference does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : cert.get();
    // Hashes the public key, so the key must be set before. The server's authority key identifier
    // is later copied from this extension of the CA.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last, because the signature covers the fields and extensions set above.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return CertPtr(nullptr, X509_free);
    return cert;
}

bool writePem(const QString &path, const std::function<bool(FILE *)> &write)
{
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file)
        return false;
    const bool ok = write(file);
    // fclose stands first so the file is closed even after a failed write; it also reports data
    // that could not be flushed.
    return std::fclose(file) == 0 && ok;
}

} // namespace

bool makeTestPki(const QString &folder, const QString &name, TestPki *out)
{
    KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    KeyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey)
        return false;
    const QByteArray caName = ("Tonvale test CA " + name).toUtf8();
    CertPtr ca = makeCert(caKey.get(), caName.constData(), nullptr, nullptr, 1);
    if (!ca)
        return false;
    CertPtr server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
    if (!server)
        return false;

    const QDir dir(folder);
    // The paths are filled in before the writing, so they are set even if a write then fails.
    out->caCert = dir.filePath(name + "-ca.pem");
    out->serverCert = dir.filePath(name + "-server.pem");
    out->serverKey = dir.filePath(name + "-server.key");
    return writePem(out->caCert, [&](FILE *f) { return PEM_write_X509(f, ca.get()) == 1; })
        && writePem(out->serverCert,
            [&](FILE *f) { return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; })
        && writePem(out->serverKey, [&](FILE *f) {
               return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
           });
}
