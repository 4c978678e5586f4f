/*
 * Asks Windows for a disk's serial number through the storage property IOCTL. Both public
 * functions only build a device name, one from a drive index and one from the Windows directory,
 * and pass it to querySerial(), which opens the device, fetches its descriptor in two steps and
 * leaves the parsing to serialFromDeviceDescriptor(). Failures are logged and end in an empty
 * string.
 */
#include "hardwarequery.h"

#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

namespace HardwareQuery {
namespace {

std::string errorText(DWORD error)
{
    // FormatMessageA allocates this buffer itself, which is why its address is passed and
    // LocalFree() releases it.
    char *buffer = nullptr;
    const DWORD length
        = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length && buffer)
        text.assign(buffer, length);
    if (buffer)
        LocalFree(buffer);
    // System messages end in a line break, which would split the log line.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

void logFailure(const LogSink &log, const char *what, DWORD error)
{
    log(LogLevel::Warning, std::string(what) + " " + std::to_string(error));
}

// Reads the device descriptor of a disk or volume device and takes its serial
// number. The drive query reports a failing first IOCTL with the system's
// error text as well; the system-disk query only with the number.
std::string querySerial(const std::string &deviceName, bool explainIoctlFailure, const LogSink &log)
{
    HANDLE device = CreateFileA(deviceName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        logFailure(log, "getHardDiskSerialNumber failed,err:", GetLastError());
        return std::string();
    }

    STORAGE_PROPERTY_QUERY query;
    ZeroMemory(&query, sizeof(query)); // StorageDeviceProperty, PropertyStandardQuery
    // The first call fetches just the header, whose Size field tells how many bytes the full
    // descriptor needs.
    STORAGE_DESCRIPTOR_HEADER header;
    ZeroMemory(&header, sizeof(header));
    DWORD returned = 0;
    if (!DeviceIoControl(
            device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header), &returned, nullptr)) {
        // Saved at once, since the logging and FormatMessageA calls that follow can overwrite the
        // thread's last error.
        const DWORD error = GetLastError();
        if (explainIoctlFailure) {
            logFailure(log, "DeviceIoControl IOCTL_STORAGE_QUERY_PROPERTY failed,err:", error);
            log(LogLevel::Warning, "getHardDiskSerialNumber failed,err: " + errorText(error));
        } else {
            logFailure(log, "getHardDiskSerialNumber failed,err:", error);
        }
        CloseHandle(device);
        return std::string();
    }

    // A reported size of 0 gives an empty vector, which the check below turns into a failure
    // before a second query is made.
    std::vector<unsigned char> descriptor(header.Size, 0);
    if (descriptor.empty()
        || !DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.data(),
            static_cast<DWORD>(descriptor.size()), &returned, nullptr)) {
        logFailure(log, "getHardDiskSerialNumber failed,err:", GetLastError());
        CloseHandle(device);
        return std::string();
    }
    CloseHandle(device);
    return serialFromDeviceDescriptor(descriptor.data(), descriptor.size(), log);
}

} // namespace

std::string hardDiskSerialNumber(int driveIndex, const LogSink &log)
{
    return querySerial("\\\\.\\PhysicalDrive" + std::to_string(driveIndex), true, log);
}

std::string systemDiskSerialNumber(const LogSink &log)
{
    // The system drive's root ("C:\") with its separators removed names the
    // volume device: \\.\C:
    char windowsDir[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryA(windowsDir, MAX_PATH);
    std::string root;
    // The function returns 0 on failure and the required size when the buffer is too small, so
    // only a length within the buffer describes real text.
    if (length > 0 && length <= MAX_PATH) {
        const std::string dir(windowsDir, length);
        const std::size_t colon = dir.find(':');
        // "C:\Windows" has its colon at position 1, so the first two characters, "C:", are kept.
        root = colon == std::string::npos ? dir : dir.substr(0, colon + 1);
    }
    std::string drive;
    for (char c : root) {
        if (c != '/' && c != '\\')
            drive.push_back(c);
    }
    return querySerial("\\\\.\\" + drive, false, log);
}

} // namespace HardwareQuery
