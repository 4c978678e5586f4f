#pragma once

#include <QDateTime>
#include <QString>

// The gateway's connection token: upper-case hex MD5 of the shared word, the
// Unix time in seconds without its last two digits, and the device id. It
// changes every 100 seconds.
class GatewayToken final
{
public:
    GatewayToken() = delete;

    static QString compute(const QString &word, qint64 unixSeconds, const QString &deviceId);

    // Accepts the token of the current 100-second window and of its two
    // neighbours, so a token made just before a window turned over, or on a
    // clock a little off, still connects.
    static bool accepts(const QString &word, const QDateTime &now, const QString &deviceId, const QString &token);
};
