#pragma once

#include <QString>

// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, written as PEM files into a folder.
struct TestPki
{
    QString caCert;
    QString serverCert; // the server certificate followed by the CA
    QString serverKey;
};

bool makeTestPki(const QString &folder, const QString &name, TestPki *out);
