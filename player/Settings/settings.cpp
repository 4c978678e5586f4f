#include "settings.h"

#include "Util/safeini.h"
#include "Util/util.h"
#include "devicestore.h"
#include "devicestorecopy.h"
#include "inifilecheck.h"
#include "version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <mutex>

namespace {
std::atomic<int> versionMajor { TONVALE_VERSION_MAJOR };
std::atomic<int> versionMinor { TONVALE_VERSION_MINOR };
std::atomic<int> versionPatch { TONVALE_VERSION_PATCH };
} // namespace

Settings::Settings(
    const QString &systemIniPath, QSharedPointer<QSettings> deviceStore, const QString &deviceCopyPath, QObject *parent)
    : QObject(parent)
    , _deviceStore(std::move(deviceStore))
    , _version(QStringLiteral("%1.%2.%3").arg(versionMajor.load()).arg(versionMinor.load()).arg(versionPatch.load()))
    , _programDir(QFileInfo(systemIniPath).absolutePath())
{
    _queryFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : _programDir;
    openSystemIni(systemIniPath);
    if (!deviceCopyPath.isEmpty())
        _deviceCopy = std::make_unique<DeviceStoreCopy>(deviceCopyPath);
    setUpDeviceStore();
}

// Defined here, where DeviceStoreCopy is a complete type: the header only declares it, and the
// unique_ptr needs the full type to delete it.
Settings::~Settings() = default;

void Settings::openSystemIni(const QString &path)
{
    // A damaged file is moved away rather than left in place: QSettings would
    // read it as empty and, at the first setter, write over what is left of
    // it.
    switch (IniFileCheck::inspect(path)) {
    case IniFileCheck::Condition::Garbage: {
        const QString aside = IniFileCheck::setAside(path);
        if (aside.isEmpty())
            qWarning().noquote() << QStringLiteral(
                "settings file %1 cannot be parsed and cannot be set aside, the built-in defaults are used")
                                        .arg(path);
        else
            qWarning().noquote() << QStringLiteral(
                "settings file %1 cannot be parsed, set aside as %2, the built-in defaults are used")
                                        .arg(path, aside);
        break;
    }
    case IniFileCheck::Condition::Unreadable:
        qWarning().noquote()
            << QStringLiteral("settings file %1 cannot be read, the built-in defaults are used").arg(path);
        break;
    case IniFileCheck::Condition::Good:
    case IniFileCheck::Condition::Absent:
    case IniFileCheck::Condition::Empty:
        break;
    }
    Util::removeTornLockFile(path);
    _fileStore = QSharedPointer<QSettings>::create(path, SafeIni::format());
}

void Settings::setUpDeviceStore()
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    if (!_deviceStore)
        return;
    const QVariantMap copied = readDeviceCopy();
    const DeviceStoreStart start = inspectDeviceStoreAgainst(copied);
    if (start == DeviceStoreStart::InMemory) {
        keepDeviceStateInMemory(copied);
        return;
    }
    const bool restore = start == DeviceStoreStart::FromCopy;
    if (!_deviceStore->isWritable()) {
        qWarning().noquote() << QStringLiteral("device store %1 cannot be written, the device state is kept in memory")
                                    .arg(_deviceStore->fileName());
        keepDeviceStateInMemory(restore ? copied : deviceStoreValues());
        return;
    }
    if (restore && !restoreDeviceStore(copied))
        return;
    // A first start with this program writes the copy of what is there.
    updateDeviceCopy();
}

QVariantMap Settings::readDeviceCopy()
{
    if (!_deviceCopy)
        return {};
    const std::optional<DeviceStoreCopy::Values> copy = _deviceCopy->read();
    if (!copy)
        return {};
    _copiedStore = copy->store;
    _copiedDepId = copy->depId;
    _copiedEnterpriseId = copy->enterpriseId;
    _copyKnown = true;
    // The store the device was bound to, until a task document says again.
    _depId.storeRelease(copy->depId);
    _enterpriseId.storeRelease(copy->enterpriseId);
    return copy->store;
}

Settings::DeviceStoreStart Settings::inspectDeviceStoreAgainst(const QVariantMap &copied)
{
    const QString store = _deviceStore->fileName();
    const bool copyHasValues = !copied.isEmpty();
    const QString copyName = _deviceCopy ? _deviceCopy->path() : QString();
    switch (inspectDeviceStore(*_deviceStore)) {
    case DeviceStoreCondition::Good:
        return DeviceStoreStart::AsItIs;
    case DeviceStoreCondition::Empty:
        // What stood at the name before the check set it aside (a folder) may
        // have given the settings an error they keep: a fresh one for the
        // file made in its place.
        if (_deviceStore->status() != QSettings::NoError)
            _deviceStore = QSharedPointer<QSettings>::create(store, _deviceStore->format());
        if (!copyHasValues)
            return DeviceStoreStart::AsItIs;
        qWarning().noquote()
            << QStringLiteral("device store %1 is empty, restored from the copy %2").arg(store, copyName);
        return DeviceStoreStart::FromCopy;
    case DeviceStoreCondition::Garbage: {
        const QString aside = setDeviceStoreAside(*_deviceStore);
        if (aside.isEmpty()) {
            qWarning().noquote() << QStringLiteral("device store %1 cannot be parsed and cannot be set aside, %2")
                                        .arg(store,
                                            copyHasValues ? QStringLiteral("the device state of the copy %1 is kept "
                                                                           "in memory")
                                                                .arg(copyName)
                                                          : QStringLiteral("no copy: the device state is empty and "
                                                                           "no new identifier is made"));
            return DeviceStoreStart::InMemory;
        }
        qWarning().noquote() << QStringLiteral("device store %1 cannot be parsed, set aside as %2, %3")
                                    .arg(store, aside,
                                        copyHasValues ? QStringLiteral("restored from the copy %1").arg(copyName)
                                                      : QStringLiteral("no copy: the device state starts empty"));
        // QSettings keeps the first error it met: a fresh one for the fresh
        // file.
        _deviceStore = QSharedPointer<QSettings>::create(store, _deviceStore->format());
        return copyHasValues ? DeviceStoreStart::FromCopy : DeviceStoreStart::AsItIs;
    }
    case DeviceStoreCondition::Unreadable:
        qWarning().noquote()
            << QStringLiteral("device store %1 cannot be read, %2")
                   .arg(store,
                       copyHasValues ? QStringLiteral("the device state of the copy %1 is kept in memory").arg(copyName)
                                     : QStringLiteral("no copy: the device state is empty and no new "
                                                      "identifier is made"));
        return DeviceStoreStart::InMemory;
    }
    return DeviceStoreStart::AsItIs;
}

bool Settings::restoreDeviceStore(const QVariantMap &copied)
{
    _deviceStore->clear();
    for (auto it = copied.begin(); it != copied.end(); ++it)
        _deviceStore->setValue(it.key(), it.value());
    _deviceStore->sync();
    if (_deviceStore->status() == QSettings::NoError)
        return true;
    qWarning().noquote() << QStringLiteral(
        "device store %1 cannot be written, the device state of the copy is kept in memory")
                                .arg(_deviceStore->fileName());
    keepDeviceStateInMemory(copied);
    return false;
}

// The caller holds _storeMutex and passes the complete state, since the map is replaced, not
// merged. Nothing in this file clears the flag again.
void Settings::keepDeviceStateInMemory(const QVariantMap &values)
{
    _deviceInMemory = true;
    _deviceMemory = values;
}

// The caller holds _storeMutex. allKeys also lists keys inside groups, as "group/key", so one flat
// map carries the whole store.
QVariantMap Settings::deviceStoreValues() const
{
    QVariantMap values;
    if (_deviceInMemory)
        return _deviceMemory;
    if (!_deviceStore)
        return values;
    for (const QString &key : _deviceStore->allKeys())
        values.insert(key, _deviceStore->value(key));
    return values;
}

void Settings::updateDeviceCopy()
{
    if (!_deviceCopy)
        return;
    // In memory mode this is the map kept there, so setDepId and setEnterpriseId can still record
    // a new id in the copy.
    const QVariantMap store = deviceStoreValues();
    const int depId = _depId.loadAcquire();
    const int enterpriseId = _enterpriseId.loadAcquire();
    // Spares a write when nothing differs: setting depId 7 twice over the same store writes once.
    // While _copyKnown is false the state is written even if it is empty.
    if (_copyKnown && store == _copiedStore && depId == _copiedDepId && enterpriseId == _copiedEnterpriseId)
        return;
    DeviceStoreCopy::Values values;
    values.store = store;
    values.depId = depId;
    values.enterpriseId = enterpriseId;
    // What is remembered changes only after a successful write; after a failure the next call
    // compares with the old content and tries again.
    if (!_deviceCopy->write(values))
        return;
    _copiedStore = store;
    _copiedDepId = depId;
    _copiedEnterpriseId = enterpriseId;
    _copyKnown = true;
}

bool Settings::deviceStoreInMemory() const
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    return _deviceInMemory;
}

void Settings::setDefaultServers(const QString &httpServer, const QString &webSocketServer)
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    _defaultHttpServer = httpServer;
    _defaultWebSocketServer = webSocketServer;
}

const char *Settings::defaultHttpServer()
{
    // The macro only marks the text for translation and returns it unchanged. getHttpServer looks
    // it up under the same context, "QObject"; if the two differ, the translation is not found.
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

// A refused write is not reported; the getter goes on returning the former value.
void Settings::setFileValue(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    writeValue(_fileStore.data(), key, value);
}

QVariant Settings::deviceValue(const QString &key, const QVariant &defaultValue) const
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    // Memory comes first: in this mode the store may be unreadable, or hold less than the copy
    // did.
    if (_deviceInMemory)
        return _deviceMemory.value(key, defaultValue);
    if (!_deviceStore)
        return defaultValue;
    return _deviceStore->value(key, defaultValue);
}

bool Settings::setDeviceValue(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> locker(_storeMutex);
    // While the state is kept in memory the setters do nothing, as with any
    // store that cannot be written: what was read stays in force.
    if (!_deviceStore || _deviceInMemory)
        return false;
    // The copy follows only after the store has accepted the value, so a refused value does not
    // reach it.
    if (writeValue(_deviceStore.data(), key, value)) {
        updateDeviceCopy();
        return true;
    }
    qWarning().noquote() << QStringLiteral("device store %1 cannot be written, the device state is kept in memory")
                                .arg(_deviceStore->fileName());
    // writeValue has left the former value in place, so the map taken here is the state before the
    // failed write. It is evaluated before the flag is set, and so still comes from the store.
    keepDeviceStateInMemory(deviceStoreValues());
    return false;
}

bool Settings::writeValue(QSettings *store, const QString &key, const QVariant &value)
{
    // A store that cannot be written keeps what it had: without this check
    // QSettings would hold the new value in memory and hand it back to the
    // getters although it never reached the disk.
    if (!store || !store->isWritable())
        return false;
    // An invalid QVariant stands for a key that was absent, which lets the rollback remove the key
    // instead of storing a blank.
    const QVariant previous = store->contains(key) ? store->value(key) : QVariant();
    store->setValue(key, value);
    store->sync();
    if (store->status() != QSettings::NoError) {
        // If AudioVolume was 0.5 and writing 0.8 fails, 0.5 is put back; had there been no entry,
        // the key is removed and the getter's default applies again.
        if (previous.isValid())
            store->setValue(key, previous);
        else
            store->remove(key);
        return false;
    }
    return true;
}

// An entry in system.ini wins over the address from setDefaultServers, which wins over the
// translated built-in one. The fallback counts only when the key is missing.
QString Settings::getHttpServer() const
{
    QString fallback;
    {
        // The lock ends with this block because fileValue takes the same mutex; holding it across
        // that call would deadlock.
        std::lock_guard<std::mutex> locker(_storeMutex);
        fallback = _defaultHttpServer;
    }
    if (fallback.isEmpty())
        fallback = QCoreApplication::translate("QObject", defaultHttpServer());
    return fileValue(QStringLiteral("System/HttpServer"), fallback).toString();
}

// Follows the same precedence as getHttpServer and likewise releases the lock before fileValue.
QString Settings::getWebSocketServer() const
{
    QString fallback;
    {
        std::lock_guard<std::mutex> locker(_storeMutex);
        fallback = _defaultWebSocketServer;
    }
    if (fallback.isEmpty())
        fallback = QCoreApplication::translate("QObject", defaultWebSocketServer());
    return fileValue(QStringLiteral("System/WebSocketServer"), fallback).toString();
}

// Not translated, unlike the addresses: the gateway must hold the same word whatever language the
// player uses.
QString Settings::getWebSocketTokenWord() const
{
    return fileValue(QStringLiteral("System/WebSocketTokenWord"), QString::fromLatin1(defaultWebSocketTokenWord()))
        .toString();
}

// The 5 stands in for a missing entry only; text that is no number gives 0, as toInt does on
// failure.
int Settings::getHttpRetryCount() const
{
    return fileValue(QStringLiteral("System/HttpRetryCount"), 5).toInt();
}

int Settings::getHttpRetryTime() const
{
    return fileValue(QStringLiteral("System/HttpRetryTime"), 1).toInt();
}

// With the program in /opt/p, the default is /opt/p/music.
QString Settings::getDownloadFilePath() const
{
    return fileValue(QStringLiteral("System/DownloadFilePath"), _programDir + QStringLiteral("/music")).toString();
}

void Settings::setDownloadFilePath(const QString &path)
{
    setFileValue(QStringLiteral("System/DownloadFilePath"), path);
}

// There is no built-in folder: without an entry the result is empty, and callers have to handle
// that.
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

// In the ini text 0, false and an empty entry mean off; other words, even "off", read as on, by
// the rules of QVariant::toBool.
bool Settings::getLoudnessNormalisation() const
{
    return fileValue(QStringLiteral("System/LoudnessNormalisation"), true).toBool();
}

void Settings::setLoudnessNormalisation(bool on)
{
    setFileValue(QStringLiteral("System/LoudnessNormalisation"), on);
}

double Settings::getLoudnessTarget() const
{
    return fileValue(QStringLiteral("System/LoudnessTarget"), -18.0).toDouble();
}

void Settings::setLoudnessTarget(double lufs)
{
    setFileValue(QStringLiteral("System/LoudnessTarget"), lufs);
}

// With both defaults, announcements aim at -18 + 2 = -16 LUFS.
double Settings::getAnnouncementOffset() const
{
    return fileValue(QStringLiteral("System/AnnouncementOffset"), 2.0).toDouble();
}

void Settings::setAnnouncementOffset(double lu)
{
    setFileValue(QStringLiteral("System/AnnouncementOffset"), lu);
}

int Settings::getFadeOutMs() const
{
    return fileValue(QStringLiteral("System/FadeOutMs"), 500).toInt();
}

// Neither this setter nor the getter limits the number; what is stored comes back as it is.
void Settings::setFadeOutMs(int msecs)
{
    setFileValue(QStringLiteral("System/FadeOutMs"), msecs);
}

int Settings::getCrossfadeMs() const
{
    return std::max(0, fileValue(QStringLiteral("System/CrossfadeMs"), 0).toInt());
}

void Settings::setCrossfadeMs(int msecs)
{
    setFileValue(QStringLiteral("System/CrossfadeMs"), std::max(0, msecs));
}

int Settings::getDeadAirSeconds() const
{
    return fileValue(QStringLiteral("System/DeadAirSeconds"), 10).toInt();
}

void Settings::setDeadAirSeconds(int seconds)
{
    setFileValue(QStringLiteral("System/DeadAirSeconds"), seconds);
}

// From here on the values live in the device store, so the copy mirrors them, and in memory mode
// they come from the map.
double Settings::getAudioVolume() const
{
    return deviceValue(QStringLiteral("AudioVolume"), 0.5).toDouble();
}

// In memory mode the new volume is dropped, and getAudioVolume keeps answering with the one read
// before.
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

// Stored as a number: only 1 selects English, while 0, 2 or a missing entry do not.
bool Settings::getUseEnglish() const
{
    return deviceValue(QStringLiteral("UseEnglish"), 0).toInt() == 1;
}

// Reads the atomic without taking the store lock. The value is 0 until the copy or setDepId
// supplies one.
int Settings::getDepId() const
{
    return _depId.loadAcquire();
}

void Settings::setDepId(int depId)
{
    // Stored first, because updateDeviceCopy reads the id back from the atomic.
    _depId.storeRelease(depId);
    {
        std::lock_guard<std::mutex> locker(_storeMutex);
        updateDeviceCopy();
    }
    // Emitted after the lock is released: a directly connected slot may call a getter that takes
    // _storeMutex. The signal also goes out when the id is unchanged.
    emit depIdChanged(depId);
}

int Settings::getEnterpriseId() const
{
    return _enterpriseId.loadAcquire();
}

// Same order as setDepId. The copy holds both ids, so this records the department id of that
// moment as well.
void Settings::setEnterpriseId(int enterpriseId)
{
    _enterpriseId.storeRelease(enterpriseId);
    {
        std::lock_guard<std::mutex> locker(_storeMutex);
        updateDeviceCopy();
    }
    emit enterpriseIdChanged(enterpriseId);
}

QString Settings::getVersion() const
{
    return _version;
}

// These are three separate stores, so call this before another thread constructs a Settings, which
// could otherwise combine old and new numbers.
void Settings::setVersionNumbers(int major, int minor, int patch)
{
    versionMajor = major;
    versionMinor = minor;
    versionPatch = patch;
}
