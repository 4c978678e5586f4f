#include "hardwarequery.h"

#include <QByteArray>
#include <QUuid>

#include <cstring>

namespace HardwareQuery {

bool createGuid(unsigned char rfc4122Bytes[16])
{
    // QUuid draws from the kernel's random source (getrandom / urandom).
    const QUuid uuid = QUuid::createUuid();
    if (uuid.isNull())
        return false;
    const QByteArray bytes = uuid.toRfc4122();
    std::memcpy(rfc4122Bytes, bytes.constData(), 16);
    return true;
}

} // namespace HardwareQuery
