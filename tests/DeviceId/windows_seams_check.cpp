// Exercises the Windows implementations of the identifier's hardware seam on
// their own (no Qt): built with mingw-w64 and run under Wine or on Windows by
// scripts/check-windows-seams.sh.

#include "Settings/hardwarequery.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_passed = 0;
int g_failed = 0;

// Counts a failure and goes on instead of aborting, so one run reports on the later checks too;
// main turns the count into the exit code.
void check(bool ok, const std::string &what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    ok ? ++g_passed : ++g_failed;
}

// Keeps what a query logs, so a check can look at the warning as well as at the returned value.
struct Log
{
    std::vector<std::string> lines;
    // The returned function captures this, so a Log must stay alive and in place for as long as a
    // query may call its sink.
    HardwareQuery::LogSink sink()
    {
        return [this](HardwareQuery::LogLevel, const std::string &text) {
            std::printf("  log: %s\n", text.c_str());
            lines.push_back(text);
        };
    }
    bool startsWith(const std::string &prefix) const
    {
        for (const std::string &line : lines) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }
};

std::string hex(const unsigned char *bytes, int size)
{
    std::string text;
    // Two hex digits and the terminating zero that snprintf adds.
    char pair[3];
    for (int i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

void checkGuids()
{
    unsigned char first[16];
    unsigned char second[16];
    check(HardwareQuery::createGuid(first) && HardwareQuery::createGuid(second), "CoCreateGuid creates GUIDs");
    std::printf("  guid: %s\n", hex(first, 16).c_str());
    check(std::memcmp(first, second, 16) != 0, "two GUIDs differ");
    // A random GUID is version 4, variant 10xx; in RFC 4122 byte order the
    // version sits in the high nibble of byte 6 (it would land in byte 7 if
    // Data3 were copied little-endian).
    check((first[6] >> 4) == 4 && (first[8] & 0xC0) == 0x80, "GUID bytes are in RFC 4122 order");
}

void checkDescriptor()
{
    // Zeroed, so the serial offset reads as 0, the first case to be refused.
    unsigned char descriptor[64] = {};
    Log zeroOffset;
    check(HardwareQuery::serialFromDeviceDescriptor(descriptor, sizeof(descriptor), zeroOffset.sink()).empty()
            && zeroOffset.startsWith("serial offset is 0 or greater than buffer size !"),
        "serial offset 0 gives an empty serial and the warning");

    // Byte 24 holds the offset of the serial. The bytes after it are still zero, so setting this
    // one makes the offset 40, where the text is copied next.
    descriptor[24] = 40;
    // Six bytes: a blank, the four characters WD-1 and the zero that ends the serial. The blank
    // must come back in the result.
    std::memcpy(descriptor + 40, " WD-1\0", 6);
    Log valid;
    check(HardwareQuery::serialFromDeviceDescriptor(descriptor, sizeof(descriptor), valid.sink()) == " WD-1"
            && valid.startsWith("disk SerialNumber:  WD-1"),
        "serial taken at its offset, blanks kept");
}

void checkDisks()
{
    Log missing;
    check(HardwareQuery::hardDiskSerialNumber(99, missing.sink()).empty()
            && missing.startsWith("getHardDiskSerialNumber failed,err: "),
        "a drive that does not exist gives an empty serial and the warning");

    // Whether drive 0 has a readable serial depends on the machine, so both outcomes pass as long
    // as value and log agree: a serial must be logged as returned, an empty result must leave at
    // least one line.
    Log drive0;
    const std::string serial = HardwareQuery::hardDiskSerialNumber(0, drive0.sink());
    std::printf("  PhysicalDrive0 serial: [%s]\n", serial.c_str());
    check(serial.empty() ? !drive0.lines.empty() : drive0.startsWith("disk SerialNumber: " + serial),
        "PhysicalDrive0: a serial is logged, a failure warned");

    Log system;
    const std::string systemSerial = HardwareQuery::systemDiskSerialNumber(system.sink());
    std::printf("  system disk serial: [%s]\n", systemSerial.c_str());
    check(systemSerial.empty() ? !system.lines.empty() : system.startsWith("disk SerialNumber: " + systemSerial),
        "system disk: a serial is logged, a failure warned");
}

} // namespace

int main()
{
    checkGuids();
    checkDescriptor();
    checkDisks();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // The exit code tells the calling script whether a check failed.
    return g_failed == 0 ? 0 : 1;
}
