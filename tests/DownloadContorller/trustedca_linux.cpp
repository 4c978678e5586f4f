/*
 * Points SSL_CERT_FILE at the PEM file and later restores it, telling unset (null) from empty.
 */
#include "trustedca.h"

#include <QFile>

TrustedCa::TrustedCa(const QString &pemFile)
    : _previous(qgetenv("SSL_CERT_FILE"))
{
    _trusted = QFile::exists(pemFile) && qputenv("SSL_CERT_FILE", QFile::encodeName(pemFile));
}

TrustedCa::~TrustedCa()
{
    if (_previous.isNull())
        qunsetenv("SSL_CERT_FILE");
    else
        qputenv("SSL_CERT_FILE", _previous);
}
