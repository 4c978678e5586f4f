#include "hardwarequery.h"

#include <cstdint>
#include <cstring>

namespace HardwareQuery {

std::string serialFromDeviceDescriptor(const unsigned char *descriptor, std::size_t size, const LogSink &log)
{
    // STORAGE_DEVICE_DESCRIPTOR: Version, Size, four single-byte fields, then
    // VendorIdOffset, ProductIdOffset, ProductRevisionOffset at 12, 16, 20 and
    // SerialNumberOffset at 24.
    const std::size_t serialOffsetField = 24;
    std::uint32_t offset = 0;
    if (descriptor && size >= serialOffsetField + sizeof(offset))
        std::memcpy(&offset, descriptor + serialOffsetField, sizeof(offset)); // little-endian, as Windows is
    if (offset == 0 || offset >= size) {
        log(LogLevel::Warning, "serial offset is 0 or greater than buffer size !");
        return std::string();
    }
    // A descriptor without the terminating zero ends at the buffer's end.
    const char *text = reinterpret_cast<const char *>(descriptor + offset);
    const std::size_t length = strnlen(text, size - offset);
    std::string serial(text, length);
    log(LogLevel::Info, "disk SerialNumber: " + serial);
    return serial;
}

} // namespace HardwareQuery
