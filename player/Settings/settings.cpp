#include "settings.h"

#include "Util/ownedinstance.h"
#include "Util/util.h"
#include "devicestore.h"
#include "version.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <atomic>
#include <mutex>

namespace {
std::atomic<int> versionMajor { TONVALE_VERSION_MAJOR };
std::atomic<int> versionMinor { TONVALE_VERSION_MINOR };
std::atomic<int> versionPatch { TONVALE_VERSION_PATCH };

QSharedPointer<QSettings> openFileStore(const QString &path)
{
    Util::removeTornLockFile(path);
    return QSharedPointer<QSettings>::create(path, QSettings::IniFormat);
}
} // namespace

Settings *Settings::instance()
{
    return OwnedInstance<Settings>::get();
}

Settings::Settings(const QString &systemIniPath, QSharedPointer<QSettings> deviceStore, QObject *parent)
    : QObject(parent)
    , _fileStore(openFileStore(systemIniPath))
    , _deviceStore(std::move(deviceStore))
    , _version(QStringLiteral("%1.%2.%3").arg(versionMajor.load()).arg(versionMinor.load()).arg(versionPatch.load()))
    , _programDir(QFileInfo(systemIniPath).absolutePath())
{
}

Settings::~Settings() = default;

const char *Settings::defaultHttpServer()
{
    return QT_TRANSLATE_NOOP("QObject", "https://api.tonvale.cn");
}

const char *Settings::defaultWebSocketServer()
{
    return QT_TRANSLATE_NOOP("QObject", "wss://gateway.tonvale.cn:8884");
}

const char *Settings::defaultWebSocketTokenWord()
{
    return "Tonvale";
}

QVariant Settings::fileValue(const QString &key, const QVariant &defaultValue) const
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    if (!_fileStore)
        return defaultValue;
    return _fileStore->value(key, defaultValue);
}

void Settings::setFileValue(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    writeValue(_fileStore.data(), key, value);
}

QVariant Settings::deviceValue(const QString &key, const QVariant &defaultValue) const
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    if (!_deviceStore)
        return defaultValue;
    return _deviceStore->value(key, defaultValue);
}

void Settings::setDeviceValue(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    writeValue(_deviceStore.data(), key, value);
}

void Settings::writeValue(QSettings *store, const QString &key, const QVariant &value)
{
    // A store that cannot be written keeps what it had: without this check
    // QSettings would hold the new value in memory and hand it back to the
    // getters although it never reached the disk.
    if (!store || !store->isWritable())
        return;
    const QVariant previous = store->contains(key) ? store->value(key) : QVariant();
    store->setValue(key, value);
    store->sync();
    if (store->status() != QSettings::NoError) {
        if (previous.isValid())
            store->setValue(key, previous);
        else
            store->remove(key);
    }
}

QString Settings::getHttpServer() const
{
    return fileValue(QStringLiteral("System/HttpServer"), QCoreApplication::translate("QObject", defaultHttpServer()))
        .toString();
}

QString Settings::getWebSocketServer() const
{
    return fileValue(
        QStringLiteral("System/WebSocketServer"), QCoreApplication::translate("QObject", defaultWebSocketServer()))
        .toString();
}

QString Settings::getWebSocketTokenWord() const
{
    return fileValue(QStringLiteral("System/WebSocketTokenWord"), QString::fromLatin1(defaultWebSocketTokenWord()))
        .toString();
}

int Settings::getHttpRetryCount() const
{
    return fileValue(QStringLiteral("System/HttpRetryCount"), 5).toInt();
}

int Settings::getHttpRetryTime() const
{
    return fileValue(QStringLiteral("System/HttpRetryTime"), 1).toInt();
}

QString Settings::getDownloadFilePath() const
{
    return fileValue(
        QStringLiteral("System/DownloadFilePath"), QCoreApplication::applicationDirPath() + QStringLiteral("/music"))
        .toString();
}

void Settings::setDownloadFilePath(const QString &path)
{
    setFileValue(QStringLiteral("System/DownloadFilePath"), path);
}

QString Settings::getDownloadTempPath() const
{
    return fileValue(QStringLiteral("System/DownloadTempPath"), QString()).toString();
}

void Settings::setDownloadTempPath(const QString &path)
{
    setFileValue(QStringLiteral("System/DownloadTempPath"), path);
}

QString Settings::getOutputDevice() const
{
    return fileValue(QStringLiteral("System/OutputDevice"), QStringLiteral("default")).toString();
}

void Settings::setOutputDevice(const QString &device)
{
    setFileValue(QStringLiteral("System/OutputDevice"), device);
}

double Settings::getAudioVolume() const
{
    return deviceValue(QStringLiteral("AudioVolume"), 0.5).toDouble();
}

void Settings::setAudioVolume(double volume)
{
    setDeviceValue(QStringLiteral("AudioVolume"), volume);
}

bool Settings::getNeedClear() const
{
    return deviceValue(QStringLiteral("NeedClear"), false).toBool();
}

void Settings::setNeedClear(bool needClear)
{
    setDeviceValue(QStringLiteral("NeedClear"), needClear);
}

bool Settings::getRegistered() const
{
    return deviceValue(QStringLiteral("Registered"), false).toBool();
}

void Settings::setRegistered(bool registered)
{
    setDeviceValue(QStringLiteral("Registered"), registered);
}

bool Settings::getUseEnglish() const
{
    return deviceValue(QStringLiteral("UseEnglish"), 0).toInt() == 1;
}

int Settings::getDepId() const
{
    return _depId.loadAcquire();
}

void Settings::setDepId(int depId)
{
    _depId.storeRelease(depId);
    emit depIdChanged(depId);
}

int Settings::getEnterpriseId() const
{
    return _enterpriseId.loadAcquire();
}

void Settings::setEnterpriseId(int enterpriseId)
{
    _enterpriseId.storeRelease(enterpriseId);
    emit enterpriseIdChanged(enterpriseId);
}

QString Settings::getVersion() const
{
    return _version;
}

void Settings::setVersionNumbers(int major, int minor, int patch)
{
    versionMajor = major;
    versionMinor = minor;
    versionPatch = patch;
}
