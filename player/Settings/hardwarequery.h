#pragma once

// The hardware facts behind the device identifier, one implementation file per
// system (diskserial_win.cpp / diskserial_linux.cpp, guid_win.cpp /
// guid_linux.cpp). Plain C++ without Qt, so that the Windows side can be
// compiled and exercised on its own.

#include <cstddef>
#include <functional>
#include <string>

namespace HardwareQuery {

enum class LogLevel { Debug, Info, Warning };

// Receives the log lines of a query, fully formatted ("disk SerialNumber: X").
using LogSink = std::function<void(LogLevel level, const std::string &text)>;

// Serial number of the physical drive with the given index (Windows:
// \\.\PhysicalDrive<index>; Linux: the index-th non-virtual block device in
// name order). Empty on failure, the reason goes to the log.
std::string hardDiskSerialNumber(int driveIndex, const LogSink &log);

// Serial number of the disk that holds the system drive (Windows: the drive of
// the Windows directory; Linux: the disk under the root file system). Empty on
// failure, the reason goes to the log.
std::string systemDiskSerialNumber(const LogSink &log);

// Takes the serial number out of a storage device descriptor as returned by
// IOCTL_STORAGE_QUERY_PROPERTY: the 32-bit offset at byte 24 points at a
// zero-terminated ASCII text. Empty (with a warning) when the offset is 0 or
// outside the buffer. Never reads past `size`.
std::string serialFromDeviceDescriptor(const unsigned char *descriptor, std::size_t size, const LogSink &log);

// A fresh GUID from the system's generator, as its 16 bytes in RFC 4122 order.
// False when the system could not create one.
bool createGuid(unsigned char rfc4122Bytes[16]);

} // namespace HardwareQuery
