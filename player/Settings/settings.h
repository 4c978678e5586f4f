#pragma once

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

class DeviceStoreCopy;

// The one owner of the player's configuration: system.ini next to the program
// (deployment settings) and the device store (device state, see
// devicestore.h). Every getter reads its store at each call and never writes
// a default back. Safe to call from any thread.
//
// Damage is said out loud and survived: a system.ini that cannot be parsed is
// set aside and the defaults are used; the device store is kept in a second
// copy (deviceCopyPath) that restores it when it is empty or holds garbage;
// while the store cannot be read or written the device state is kept in
// memory as read (from the copy or the store), the setters do nothing, and no
// new identifier is made.
class Settings final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Settings)

public:
    // Opens the given stores; the application uses system.ini in the program
    // directory, openDeviceStore() and a copy beside the programs. Tests
    // construct their own. The folder of systemIniPath is the program
    // directory, where the hardware query files of the identifier live. An
    // empty deviceCopyPath keeps no copy.
    Settings(const QString &systemIniPath, QSharedPointer<QSettings> deviceStore,
        const QString &deviceCopyPath = QString(), QObject *parent = nullptr);
    ~Settings() override;

    QString getHttpServer() const;
    QString getWebSocketServer() const;
    // The word the device gateway and the player share for the connection
    // token; a deployment value, so it lives in system.ini.
    QString getWebSocketTokenWord() const;
    int getHttpRetryCount() const;
    int getHttpRetryTime() const;

    QString getDownloadFilePath() const;
    void setDownloadFilePath(const QString &path);
    QString getDownloadTempPath() const;
    void setDownloadTempPath(const QString &path);
    QString getOutputDevice() const;
    void setOutputDevice(const QString &device);

    // Loudness: every song is brought to a target loudness (LUFS) at
    // playback, announcements and ads that many LU above it; a song cut
    // short fades out over FadeOutMs; silence longer than DeadAirSeconds
    // inside a song ends it.
    bool getLoudnessNormalisation() const;
    void setLoudnessNormalisation(bool on);
    double getLoudnessTarget() const;
    void setLoudnessTarget(double lufs);
    double getAnnouncementOffset() const;
    void setAnnouncementOffset(double lu);
    int getFadeOutMs() const;
    void setFadeOutMs(int msecs);
    int getDeadAirSeconds() const;
    void setDeadAirSeconds(int seconds);
    // How long the next song fades in under the end of the one playing
    // (equal-power crossfade); 0: gapless, one after the other.
    int getCrossfadeMs() const;
    void setCrossfadeMs(int msecs);

    double getAudioVolume() const;
    void setAudioVolume(double volume);
    bool getNeedClear() const;
    void setNeedClear(bool needClear);
    bool getRegistered() const;
    void setRegistered(bool registered);
    bool getUseEnglish() const;

    int getDepId() const;
    void setDepId(int depId);
    int getEnterpriseId() const;
    void setEnterpriseId(int enterpriseId);

    QString getVersion() const;
    // The program's version numbers, composed into "major.minor.patch" by every
    // Settings constructed afterwards: the program sets them first thing at
    // start. Default: the project's version.
    static void setVersionNumbers(int major, int minor, int patch);

    // The device identifier: 32 upper-case hex digits. getMac answers for the
    // scheme in force and computes the identifier once per scheme and run;
    // only one thread computes at a time, the others wait for its result.
    QString getMac();
    // Switches to the new scheme for the rest of the run and emits macChanged
    // with the identifier now in force (on the calling thread).
    void setUseNewMac();
    QString getOldMac();
    QString getNewMac() const;
    QString setNewMac();
    int checkSysPathDiskSN();
    bool isDiskUnchanged();
    void checkBatFile(const QString &path, const QString &command);
    QString getWMIC(const QString &program, const QString &property);

    QString getHardDiskSerialNumber(int driveIndex) const;
    QString getSystemDiskSerialNumber() const;
    QString getDiskSN() const;
    void setDiskSN(const QString &diskSN);
    QString getSysPathDiskSN() const;
    void setSysPathDiskSN(const QString &diskSN);

    QString programDir() const { return _programDir; }

    // The value a query printed after its property name, on one line.
    static QString cutQueryOutput(const QString &output, const QString &property);
    // Name-based UUID, version 5 (SHA-1), in the lower-case 8-4-4-4-12 form.
    static QString nameBasedUuid(const QByteArray &namespaceRfc4122, const QByteArray &name);

    // Test seam: replaces the disk serial queries of this object; empty
    // functions restore the system's.
    void setDiskSerialSource(std::function<QString(int driveIndex)> hardDisk, std::function<QString()> systemDisk);
    // Test seam: replaces running the hardware queries of the old identifier
    // scheme (the argument is the query's file name, "cpuid.sh"); the
    // function returns the bytes the query printed. Empty restores the
    // system's queries. Called under the identifier lock.
    void setQueryRunner(std::function<QByteArray(const QString &fileName)> runner);
    // Where the hardware query files are written and run (Windows): the
    // program's own folder, which only administrators can write; the player
    // runs elevated and runs these files, so never the state folder, which
    // every account can write.
    QString queryFolder() const;
    // Test seam: another folder for the query files.
    void setQueryFolder(const QString &folder);

    // The untranslated default server texts (the home platform).
    static const char *defaultHttpServer();
    static const char *defaultWebSocketServer();
    static const char *defaultWebSocketTokenWord();
    // Replaces the built-in server addresses for this object (the test build
    // points them at a local platform); empty texts restore them.
    void setDefaultServers(const QString &httpServer, const QString &webSocketServer);

    // Whether the device state lives in memory only because the device store
    // cannot be read or written.
    bool deviceStoreInMemory() const;

signals:
    void macChanged(QString mac);
    void depIdChanged(int depId);
    void enterpriseIdChanged(int enterpriseId);

protected:
    QVariant fileValue(const QString &key, const QVariant &defaultValue) const;
    void setFileValue(const QString &key, const QVariant &value);
    QVariant deviceValue(const QString &key, const QVariant &defaultValue) const;
    // True when the value reached the device store (and then the copy).
    // Otherwise nothing changes; a store that refused a write is not written
    // again in this run, its state as read is kept in memory.
    bool setDeviceValue(const QString &key, const QVariant &value);

private:
    static bool writeValue(QSettings *store, const QString &key, const QVariant &value);
    void openSystemIni(const QString &path);
    // At construction: checks the device store, restores it from the copy or
    // keeps the state in memory. Called before any other thread knows this
    // object. Its steps below run under the store lock.
    void setUpDeviceStore();
    // The copy's device state (empty when there is none); its store ids are
    // in force until a task document says again.
    QVariantMap readDeviceCopy();
    // How the device state starts, given the store's condition and the
    // copy's state; says why when the store is not used as it is. A store
    // that holds garbage is set aside and started afresh.
    enum class DeviceStoreStart { AsItIs, FromCopy, InMemory };
    DeviceStoreStart inspectDeviceStoreAgainst(const QVariantMap &copied);
    // Writes the copy's state into the store; false (the state then kept in
    // memory) when it cannot be written.
    bool restoreDeviceStore(const QVariantMap &copied);
    void keepDeviceStateInMemory(const QVariantMap &values);
    QVariantMap deviceStoreValues() const;
    // Writes the copy when the state differs from the last one written; under
    // the store lock.
    void updateDeviceCopy();

    // QSettings objects are reentrant, not thread-safe: every access to the
    // two stores goes through this lock.
    mutable std::mutex _storeMutex;
    QSharedPointer<QSettings> _fileStore;
    QSharedPointer<QSettings> _deviceStore;
    std::unique_ptr<DeviceStoreCopy> _deviceCopy;
    // The copy's content as last written or read; nothing before that.
    QVariantMap _copiedStore;
    int _copiedDepId = 0;
    int _copiedEnterpriseId = 0;
    bool _copyKnown = false;
    // Set when the device store cannot be read or written: every device
    // value is then read from and written to _deviceMemory.
    bool _deviceInMemory = false;
    QVariantMap _deviceMemory;
    QString _defaultHttpServer;
    QString _defaultWebSocketServer;

    QAtomicInt _depId { 0 };
    QAtomicInt _enterpriseId { 0 };
    const QString _version;
    const QString _programDir;

    // Guards the scheme flag, the two identifier caches and every identifier
    // computation. Recursive because getMac calls the public computations,
    // which take it as well when called alone. A standard mutex because
    // ThreadSanitizer sees through it (Qt 5's futex-based mutexes are not
    // annotated for it).
    mutable std::recursive_mutex _macMutex;
    bool _useNewMac = false;
    QString _oldMac;
    QString _newMac;

    mutable std::mutex _diskSourceMutex;
    std::function<QString(int)> _hardDiskSource;
    std::function<QString()> _systemDiskSource;
    std::function<QByteArray(const QString &)> _queryRunner;
    QString _queryFolder; // under _macMutex
};
