#include "hardwarequery.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

// Linux counterpart of the Windows storage queries: the disks are read from
// sysfs, their serial numbers from sysfs or from the udev database.

namespace fs = std::filesystem;

namespace HardwareQuery {
namespace {

const char kSysBlock[] = "/sys/block";

bool readFile(const fs::path &path, std::string *content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *content = buffer.str();
    return true;
}

std::string firstLine(const fs::path &path)
{
    std::string content;
    if (!readFile(path, &content))
        return std::string();
    content = content.substr(0, content.find('\n'));
    content = content.substr(0, content.find('\0'));
    return content;
}

bool isPhysicalDisk(const fs::path &blockDir)
{
    std::error_code error;
    const std::string target = fs::canonical(blockDir, error).string();
    if (error || target.find("/devices/virtual/") != std::string::npos)
        return false;
    // SCSI peripheral type 5 is an optical drive, never a PhysicalDrive.
    return firstLine(blockDir / "device" / "type") != "5";
}

std::vector<std::string> physicalDisks()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(kSysBlock, error)) {
        if (isPhysicalDisk(entry.path()))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string udevProperty(const std::string &devNumber, const std::string &key)
{
    std::ifstream in("/run/udev/data/b" + devNumber);
    const std::string prefix = "E:" + key + "=";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return std::string();
}

// The serial as the device reports it (blanks kept, line end dropped):
// NVMe/MMC and virtio expose it in sysfs, ATA/SCSI disks through udev's
// database or the unit serial number VPD page.
std::string diskSerial(const std::string &name)
{
    const fs::path dir = fs::path(kSysBlock) / name;
    std::string serial = firstLine(dir / "device" / "serial");
    if (serial.empty())
        serial = firstLine(dir / "serial");
    if (serial.empty())
        serial = udevProperty(firstLine(dir / "dev"), "ID_SERIAL_SHORT");
    if (serial.empty()) {
        std::string page;
        if (readFile(dir / "device" / "vpd_pg80", &page) && page.size() > 4) {
            const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(page[3]), page.size() - 4);
            serial = page.substr(4, length);
            serial = serial.substr(0, serial.find('\0'));
        }
    }
    return serial;
}

std::string serialOf(const std::string &name, const LogSink &log)
{
    const std::string serial = diskSerial(name);
    if (serial.empty()) {
        log(LogLevel::Warning, "serial offset is 0 or greater than buffer size !");
        return std::string();
    }
    log(LogLevel::Info, "disk SerialNumber: " + serial);
    return serial;
}

void logFailure(const LogSink &log, int error)
{
    log(LogLevel::Warning, "getHardDiskSerialNumber failed,err: " + std::to_string(error));
}

// The device number of the file system mounted on "/". File systems with
// anonymous device numbers (btrfs, overlay) are looked up in mountinfo.
bool rootDevice(dev_t *device)
{
    struct stat info;
    if (stat("/", &info) != 0)
        return false;
    if (major(info.st_dev) != 0) {
        *device = info.st_dev;
        return true;
    }
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options... - type source superoptions
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        fields >> id >> parent >> numbers >> root >> mountPoint;
        if (mountPoint != "/")
            continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        struct stat sourceInfo;
        if (source.compare(0, 5, "/dev/") == 0 && stat(source.c_str(), &sourceInfo) == 0
            && S_ISBLK(sourceInfo.st_mode)) {
            *device = sourceInfo.st_rdev;
            return true;
        }
    }
    return false;
}

// Walks from a block device (partition, LVM or RAID volume) down to the disk
// it lives on: a partition's disk is its parent folder, a mapped device's the
// first of its slaves.
std::string diskHolding(fs::path blockDir, int depth = 0)
{
    std::error_code error;
    blockDir = fs::canonical(blockDir, error);
    if (error || depth > 8)
        return std::string();
    if (fs::exists(blockDir / "partition"))
        blockDir = blockDir.parent_path();
    std::vector<fs::path> slaves;
    for (const fs::directory_entry &entry : fs::directory_iterator(blockDir / "slaves", error))
        slaves.push_back(entry.path());
    if (!slaves.empty()) {
        std::sort(slaves.begin(), slaves.end());
        return diskHolding(slaves.front(), depth + 1);
    }
    return blockDir.filename().string();
}

} // namespace

std::string hardDiskSerialNumber(int driveIndex, const LogSink &log)
{
    const std::vector<std::string> disks = physicalDisks();
    if (driveIndex < 0 || static_cast<std::size_t>(driveIndex) >= disks.size()) {
        logFailure(log, ENODEV);
        return std::string();
    }
    return serialOf(disks[static_cast<std::size_t>(driveIndex)], log);
}

std::string systemDiskSerialNumber(const LogSink &log)
{
    dev_t device = 0;
    if (!rootDevice(&device)) {
        logFailure(log, ENODEV);
        return std::string();
    }
    const fs::path blockDir
        = fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    const std::string disk = diskHolding(blockDir);
    if (disk.empty()) {
        logFailure(log, ENODEV);
        return std::string();
    }
    return serialOf(disk, log);
}

} // namespace HardwareQuery
