#include "queryscript.h"

namespace {

// Like "wmic cpu get processorid": the property name, then one id per
// processor. dmidecode's processor ID holds the CPUID signature and feature
// bytes little-endian; reversed they read as WMIC prints them
// (BFEBFBFF000906A7). Without dmidecode or root: the processor's identity
// from /proc/cpuinfo, which stays the same across restarts. Like WMIC's
// column, each id is followed by blanks, which keep several ids apart once
// the line ends are cut away.
const char kCpuScript[] = R"sh(echo ProcessorId
ids=$(dmidecode -t processor 2>/dev/null | sed -n 's/^[[:space:]]*ID:[[:space:]]*//p' | awk 'NF == 8 { print $8 $7 $6 $5 $4 $3 $2 $1 "  " }')
if [ -n "$ids" ]; then
  echo "$ids"
else
  awk -F': *' '/^[[:space:]]*$/ { exit } /^(vendor_id|cpu family|model|stepping|CPU implementer|CPU architecture|CPU variant|CPU part|CPU revision)[[:space:]]*:/ { v = v (v == "" ? "" : "-") $2 } END { print v }' /proc/cpuinfo 2>/dev/null
fi
)sh";

// Like "wmic diskdrive where index=0 get serialnumber": the serial of the
// first non-virtual block device in name order.
const char kDiskScript[] = R"sh(echo SerialNumber
LC_ALL=C
for dev in /sys/block/*; do
  [ -e "$dev" ] || continue
  case "$(readlink -f "$dev")" in */devices/virtual/*) continue ;; esac
  [ "$(cat "$dev/device/type" 2>/dev/null)" = 5 ] && continue
  serial=$(lsblk -dno SERIAL "/dev/${dev##*/}" 2>/dev/null)
  [ -n "$serial" ] || serial=$(cat "$dev/device/serial" 2>/dev/null)
  [ -n "$serial" ] || serial=$(cat "$dev/serial" 2>/dev/null)
  echo "$serial"
  break
done
)sh";

// Like "wmic bios get serialnumber": the system serial number (readable by
// root only).
const char kBiosScript[] = R"sh(echo SerialNumber
cat /sys/class/dmi/id/product_serial 2>/dev/null
echo
)sh";

} // namespace

QueryScript queryScript(QueryKind kind)
{
    switch (kind) {
    case QueryKind::Cpu:
        return { QStringLiteral("cpuid.sh"), QString::fromLatin1(kCpuScript), QStringLiteral("ProcessorId") };
    case QueryKind::Disk:
        return { QStringLiteral("diskid.sh"), QString::fromLatin1(kDiskScript), QStringLiteral("SerialNumber") };
    case QueryKind::Bios:
        return { QStringLiteral("biosid.sh"), QString::fromLatin1(kBiosScript), QStringLiteral("SerialNumber") };
    }
    return {};
}

QString queryScriptHeaderLine()
{
    return QStringLiteral("#!/bin/sh\n");
}

bool queryScriptIsFile()
{
    return false;
}

void queryScriptProcess(const QueryScript &script, QString *program, QStringList *arguments)
{
    // The built-in text, never a file: a file in a folder that other
    // accounts can write would run whatever they put there.
    *program = QStringLiteral("/bin/sh");
    *arguments = QStringList { QStringLiteral("-c"), script.command };
}
