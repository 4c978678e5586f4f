/*
 * Makes the token for one time window and checks a given token by making it again for nearby
 * windows.
 */
#include "gatewaytoken.h"

#include <QCryptographicHash>

QString GatewayToken::compute(const QString &word, qint64 unixSeconds, const QString &deviceId)
{
    // Integer division drops the digits: 1700000123 and 1700000199 both give 17000001.
    const QString text = word + QString::number(unixSeconds / 100) + deviceId;
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

bool GatewayToken::accepts(const QString &word, const QDateTime &now, const QString &deviceId, const QString &token)
{
    if (token.size() != 32)
        return false;
    const qint64 seconds = now.toSecsSinceEpoch();
    for (qint64 shift : { 0, -100, 100 }) {
        if (compute(word, seconds + shift, deviceId) == token)
            return true;
    }
    return false;
}
