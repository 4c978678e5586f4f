// The device identifier part of Settings: the old scheme derived from hardware
// query files, the new scheme stored in the device store, and the disk checks
// that decide when the new identifier must be replaced.

#include "settings.h"

#include "Util/clock.h"
#include "Util/util.h"
#include "hardwarequery.h"
#include "queryscript.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QUuid>

#include <random>

namespace {

const int kQueryTimeoutMs = 30000;

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

HardwareQuery::LogSink qtLog()
{
    return [](HardwareQuery::LogLevel level, const std::string &text) {
        const QString line = QString::fromStdString(text);
        switch (level) {
        case HardwareQuery::LogLevel::Debug:
            qDebug().noquote() << line;
            break;
        case HardwareQuery::LogLevel::Info:
            qInfo().noquote() << line;
            break;
        case HardwareQuery::LogLevel::Warning:
            qWarning().noquote() << line;
            break;
        }
    };
}

// WMIC under Wine writes UTF-16 with a byte-order mark, after the command
// interpreter has echoed the batch lines in the local 8-bit code page; other
// programs print in the local code page only.
QString decodeOutput(const QByteArray &bytes)
{
    const int bom = bytes.indexOf(QByteArray("\xFF\xFE", 2));
    if (bom < 0)
        return QString::fromLocal8Bit(bytes);
    const QByteArray wide = bytes.mid(bom + 2);
    return QString::fromLocal8Bit(bytes.left(bom))
        + QString::fromUtf16(reinterpret_cast<const char16_t *>(wide.constData()), wide.size() / 2);
}

QString randomHardwareAddress()
{
    std::random_device source;
    std::mt19937 generator(source());
    QStringList parts;
    for (int i = 0; i < 6; ++i)
        parts << QStringLiteral("%1").arg(generator() & 0xFF, 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(':'));
}

} // namespace

QString Settings::getMac()
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    if (!_useNewMac) {
        if (_oldMac.isEmpty())
            _oldMac = getOldMac();
        return _oldMac;
    }
    if (!_newMac.isEmpty()) {
        if (_newMac == QLatin1String("-1") && !setNewMac().isEmpty())
            _newMac = getNewMac();
        return _newMac;
    }
    QString candidate = getNewMac();
    const QString stored = candidate;
    if (candidate.isEmpty())
        qWarning() << "reg newMac is empty";
    if (!isDiskUnchanged()) {
        qWarning() << "diskSN changed,create newMac";
        candidate = QStringLiteral("-1");
    }
    if (candidate == QLatin1String("-1")) {
        // No new identifier could be made (or kept): the device keeps the
        // one it has rather than become a new device.
        candidate = setNewMac().isEmpty() ? stored : getNewMac();
    }
    _newMac = candidate;
    return _newMac;
}

void Settings::setUseNewMac()
{
    qDebug() << "Use New MAC";
    QString mac;
    {
        std::lock_guard<std::recursive_mutex> locker(_macMutex);
        _useNewMac = true;
        mac = getMac();
    }
    // Emitted outside the lock: a directly connected slot may call getMac.
    emit macChanged(mac);
}

QString Settings::getOldMac()
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    QString values[3];
    const char *labels[3] = { "cpuID:", "DiskNum:", "BiosNum:" };
    const QueryKind kinds[3] = { QueryKind::Cpu, QueryKind::Disk, QueryKind::Bios };
    for (int i = 0; i < 3; ++i) {
        const QueryScript script = queryScript(kinds[i]);
        // Only where the query files live in a folder no other account can
        // write (Windows' program folder); elsewhere the queries run as the
        // fixed commands built into the player.
        if (queryScriptIsFile())
            checkBatFile(_queryFolder + QLatin1Char('/') + script.fileName, script.command);
        values[i] = getWMIC(script.fileName, script.property);
        qDebug().noquote() << labels[i] << Util::maskId(values[i]);
    }
    const QString joined = values[0] + values[1] + values[2];
    const QString source = joined + joined + deviceValue(QStringLiteral("MAC2"), QString()).toString();
    qDebug().noquote() << "old_UUID:" << Util::maskId(source);
    const QString mac = md5Hex(source);
    qDebug().noquote() << "old_UUID_MD5:" << Util::maskId(mac);
    return mac;
}

QString Settings::getNewMac() const
{
    const QString mac = deviceValue(QStringLiteral("UUID"), QStringLiteral("-1")).toString();
    qDebug().noquote() << "getNewMac from Reg:" << Util::maskId(mac);
    return mac;
}

QString Settings::setNewMac()
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    // An identifier that cannot be stored would be a new device at every
    // query: while the store cannot be read or written the device waits.
    if (deviceStoreInMemory()) {
        qWarning() << "device store cannot be read or written, no new identifier is made";
        return QString();
    }
    QString hardwareAddress;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && !flags.testFlag(QNetworkInterface::IsLoopBack)) {
            hardwareAddress = interface.hardwareAddress();
            break;
        }
    }
    if (hardwareAddress.isEmpty())
        hardwareAddress = randomHardwareAddress();

    const QString time = QString::number(Clock::now().toMSecsSinceEpoch());
    unsigned char guid[16];
    if (!HardwareQuery::createGuid(guid)) {
        // Without a GUID there is nothing unique to derive from: keep the
        // stored value and let the next getMac try again.
        qWarning() << "create guid failed";
        return QString();
    }
    const QString uuid = nameBasedUuid(
        QByteArray(reinterpret_cast<const char *>(guid), 16), time.toLatin1() + hardwareAddress.toLatin1());
    qInfo().noquote() << "create uuid:" << Util::maskId(uuid);
    const QString mac = md5Hex(uuid);
    if (!setDeviceValue(QStringLiteral("UUID"), mac)) {
        qWarning().noquote() << "new identifier" << Util::maskId(mac) << "not stored, not used";
        return QString();
    }
    return mac;
}

int Settings::checkSysPathDiskSN()
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    const QString recorded = getSysPathDiskSN();
    const QString current = getSystemDiskSerialNumber();
    if (current.isEmpty()) {
        qWarning() << "getSystemDiskSerialNumber failed";
        return 1;
    }
    if (recorded == QLatin1String("-1")) {
        setSysPathDiskSN(current);
        return -1;
    }
    if (recorded != current) {
        setSysPathDiskSN(current);
        return 1;
    }
    return 0;
}

bool Settings::isDiskUnchanged()
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    const QString regDiskSN = getDiskSN();
    if (regDiskSN == QLatin1String("-1"))
        return checkSysPathDiskSN() != 1;

    const QString hardDiskSN = getHardDiskSerialNumber(0);
    if (!hardDiskSN.isEmpty() && hardDiskSN == regDiskSN) {
        qInfo().noquote() << "regDiskSN:" << Util::logSafe(regDiskSN) << "hardDiskSN:" << Util::logSafe(hardDiskSN)
                          << "will use SystemSN";
        const QString recorded = getSysPathDiskSN();
        const QString systemDiskSN = getSystemDiskSerialNumber();
        if (systemDiskSN.isEmpty()) {
            qWarning() << "getSystemDiskSerialNumber failed";
        } else if (recorded == QLatin1String("-1")) {
            setSysPathDiskSN(systemDiskSN);
            qInfo().noquote() << "setSysPathDiskSN:" << Util::logSafe(systemDiskSN);
        }
        return true;
    }

    qWarning() << "diskSN changed,diskSN will set -1";
    setDiskSN(QStringLiteral("-1"));
    if (checkSysPathDiskSN() == 0) {
        qInfo() << "systemDiskSN is equality";
        return true;
    }
    const QString systemDiskSN = getSystemDiskSerialNumber();
    return !systemDiskSN.isEmpty() && systemDiskSN == regDiskSN;
}

void Settings::checkBatFile(const QString &path, const QString &command)
{
    if (QFile::exists(path))
        return;
    qDebug().noquote() << path + QStringLiteral(" does not exist");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << "open file failed,err:" << file.errorString();
        return;
    }
    file.write(queryScriptHeaderLine().toLocal8Bit());
    file.write(command.toLocal8Bit());
    file.close();
}

QString Settings::queryFolder() const
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    return _queryFolder;
}

void Settings::setQueryFolder(const QString &folder)
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    _queryFolder = folder;
}

void Settings::setQueryRunner(std::function<QByteArray(const QString &fileName)> runner)
{
    std::lock_guard<std::recursive_mutex> locker(_macMutex);
    _queryRunner = std::move(runner);
}

QString Settings::getWMIC(const QString &program, const QString &property)
{
    // Only the three known queries run, each as this program defines it.
    QueryScript script;
    for (QueryKind kind : { QueryKind::Cpu, QueryKind::Disk, QueryKind::Bios }) {
        if (queryScript(kind).fileName == program)
            script = queryScript(kind);
    }
    if (script.fileName.isEmpty()) {
        qWarning().noquote() << program + QStringLiteral(" is not a hardware query");
        return QString();
    }
    QByteArray standardOutput;
    QByteArray standardError;
    std::function<QByteArray(const QString &)> runner;
    QString folder;
    {
        std::lock_guard<std::recursive_mutex> locker(_macMutex);
        runner = _queryRunner;
        folder = _queryFolder;
    }
    if (runner) {
        standardOutput = runner(program);
    } else {
        QString executable;
        QStringList arguments;
        queryScriptProcess(script, &executable, &arguments);
        QProcess process;
        process.setWorkingDirectory(folder);
        process.start(executable, arguments, QIODevice::ReadOnly);
        // A query that does not start or does not finish in time yields what it
        // printed so far, usually nothing.
        if (!process.waitForFinished(kQueryTimeoutMs) && process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        standardOutput = process.readAllStandardOutput();
        standardError = process.readAllStandardError();
    }
    const QString output = decodeOutput(standardOutput);
    const QString error = decodeOutput(standardError);
    // The serials the identifier is made from are as secret as the identifier.
    const QString value = cutQueryOutput(output, property);
    qDebug().noquote() << program + QStringLiteral(" result:")
                       << Util::logSafe(value.size() < 4 ? output : Util::maskIdIn(output, value));
    qDebug().noquote() << program + QStringLiteral(" err:") << Util::logSafe(error);
    return value;
}

QString Settings::cutQueryOutput(const QString &output, const QString &property)
{
    QString value = output.split(property, Qt::KeepEmptyParts, Qt::CaseSensitive).last();
    value.remove(QLatin1Char('\r'));
    value.remove(QLatin1Char('\n'));
    return value.simplified();
}

QString Settings::nameBasedUuid(const QByteArray &namespaceRfc4122, const QByteArray &name)
{
    // RFC 4122 section 4.3: SHA-1 over namespace and name, the first 16 bytes
    // with the version (5) and the variant (10xx) set.
    QByteArray hash = QCryptographicHash::hash(namespaceRfc4122 + name, QCryptographicHash::Sha1).left(16);
    hash[6] = static_cast<char>((static_cast<unsigned char>(hash[6]) & 0x0F) | 0x50);
    hash[8] = static_cast<char>((static_cast<unsigned char>(hash[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(hash).toString(QUuid::WithoutBraces);
}

QString Settings::getHardDiskSerialNumber(int driveIndex) const
{
    {
        std::lock_guard<std::mutex> locker(_diskSourceMutex);
        if (_hardDiskSource)
            return _hardDiskSource(driveIndex);
    }
    return QString::fromLatin1(QByteArray::fromStdString(HardwareQuery::hardDiskSerialNumber(driveIndex, qtLog())));
}

QString Settings::getSystemDiskSerialNumber() const
{
    {
        std::lock_guard<std::mutex> locker(_diskSourceMutex);
        if (_systemDiskSource)
            return _systemDiskSource();
    }
    return QString::fromLatin1(QByteArray::fromStdString(HardwareQuery::systemDiskSerialNumber(qtLog())));
}

void Settings::setDiskSerialSource(std::function<QString(int)> hardDisk, std::function<QString()> systemDisk)
{
    std::lock_guard<std::mutex> locker(_diskSourceMutex);
    _hardDiskSource = std::move(hardDisk);
    _systemDiskSource = std::move(systemDisk);
}

QString Settings::getDiskSN() const
{
    const QString diskSN = deviceValue(QStringLiteral("DiskSN"), QStringLiteral("-1")).toString();
    qDebug().noquote() << "getDiskSN from Reg:" << Util::logSafe(diskSN);
    return diskSN;
}

void Settings::setDiskSN(const QString &diskSN)
{
    qInfo().noquote() << "set Disk SN:" << Util::logSafe(diskSN);
    setDeviceValue(QStringLiteral("DiskSN"), diskSN);
}

QString Settings::getSysPathDiskSN() const
{
    const QString diskSN = deviceValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("-1")).toString();
    qDebug().noquote() << "getSysPathDiskSN from Reg:" << Util::logSafe(diskSN);
    return diskSN;
}

void Settings::setSysPathDiskSN(const QString &diskSN)
{
    qInfo().noquote() << "set SysPath Disk SN:" << Util::logSafe(diskSN);
    setDeviceValue(QStringLiteral("SysPathDiskSN"), diskSN);
}
