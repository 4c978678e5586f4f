/*
 * Adds one certificate to the account's root store for the object's lifetime. The constructor
 * keeps the DER bytes in _certificate, and the destructor finds the stored copy by them, since no
 * store handle is held in between. An early return leaves _trusted false, so the destructor
 * removes nothing.
 */
#include "trustedca.h"

#include <QFile>
#include <QSslCertificate>

// windows.h first: wincrypt.h needs its types.
#include <windows.h>

#include <wincrypt.h>

namespace {
// The root store of this account: the one the downloader's TLS library reads
// (it opens the "ROOT" system store).
HCERTSTORE openRootStore()
{
    return CertOpenSystemStoreW(0, L"ROOT");
}
} // namespace

TrustedCa::TrustedCa(const QString &pemFile)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(pemFile, QSsl::Pem);
    // A file with a chain of two certificates, or with none, adds nothing.
    if (certificates.size() != 1)
        return;
    _certificate = certificates.first().toDer();
    HCERTSTORE store = openRootStore();
    if (!store)
        return;
    _trusted = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                   reinterpret_cast<const BYTE *>(_certificate.constData()), static_cast<DWORD>(_certificate.size()),
                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
        != FALSE;
    CertCloseStore(store, 0);
}

TrustedCa::~TrustedCa()
{
    if (!_trusted)
        return;
    HCERTSTORE store = openRootStore();
    if (!store)
        return;
    PCCERT_CONTEXT found = CertCreateCertificateContext(X509_ASN_ENCODING,
        reinterpret_cast<const BYTE *>(_certificate.constData()), static_cast<DWORD>(_certificate.size()));
    if (found) {
        PCCERT_CONTEXT stored
            = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, found, nullptr);
        // The search returns a context of its own, so found is still freed separately.
        if (stored)
            CertDeleteCertificateFromStore(stored); // frees stored
        CertFreeCertificateContext(found);
    }
    CertCloseStore(store, 0);
}
