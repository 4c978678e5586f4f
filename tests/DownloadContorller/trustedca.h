#pragma once

#include <QByteArray>
#include <QString>

// While one of these lives, the downloader trusts the certificate authority in
// the PEM file: where the system's TLS clients find their trust. On Linux that
// is OpenSSL's default store, named by SSL_CERT_FILE; on Windows (where the
// downloader reads the system's certificate store) the account's root store,
// to which the authority is added and from which it is removed again.
class TrustedCa
{
public:
    explicit TrustedCa(const QString &pemFile);
    ~TrustedCa();
    TrustedCa(const TrustedCa &) = delete;
    TrustedCa &operator=(const TrustedCa &) = delete;

    bool trusted() const { return _trusted; }

private:
    bool _trusted = false;
    QByteArray _previous; // Linux: SSL_CERT_FILE before
    QByteArray _certificate; // Windows: the DER bytes added
};
