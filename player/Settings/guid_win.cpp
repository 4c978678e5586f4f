/*
 * Gets a GUID from COM and writes it out by shifting, because the leading fields lie little-endian
 * in memory and a plain copy would reverse their bytes.
 */
#include "hardwarequery.h"

#include <objbase.h>
#include <windows.h>

namespace HardwareQuery {

bool createGuid(unsigned char rfc4122Bytes[16])
{
    GUID guid;
    if (CoCreateGuid(&guid) != S_OK)
        return false;
    // RFC 4122 order: the three leading fields big-endian, then Data4 as is.
    for (int i = 0; i < 4; ++i)
        rfc4122Bytes[i] = static_cast<unsigned char>(guid.Data1 >> (24 - 8 * i));
    // A Data2 of 0x1234 becomes the bytes 0x12 and 0x34; Data3 is split likewise.
    rfc4122Bytes[4] = static_cast<unsigned char>(guid.Data2 >> 8);
    rfc4122Bytes[5] = static_cast<unsigned char>(guid.Data2);
    rfc4122Bytes[6] = static_cast<unsigned char>(guid.Data3 >> 8);
    rfc4122Bytes[7] = static_cast<unsigned char>(guid.Data3);
    for (int i = 0; i < 8; ++i)
        rfc4122Bytes[8 + i] = guid.Data4[i];
    return true;
}

} // namespace HardwareQuery
