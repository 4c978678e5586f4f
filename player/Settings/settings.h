#pragma once

#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

// The one owner of the player's configuration: system.ini next to the program
// (deployment settings) and the device store (device state, see
// devicestore.h). Every getter reads its store at each call and never writes
// a default back. Safe to call from any thread.
class Settings final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Settings)

public:
    static Settings *instance();

    // Opens the given stores; instance() uses system.ini in the application
    // directory and openDeviceStore(). Tests construct their own.
    Settings(const QString &systemIniPath, QSharedPointer<QSettings> deviceStore, QObject *parent = nullptr);
    ~Settings() override;

    QString getHttpServer() const;
    QString getWebSocketServer() const;
    int getHttpRetryCount() const;
    int getHttpRetryTime() const;

    QString getDownloadFilePath() const;
    void setDownloadFilePath(const QString &path);
    QString getDownloadTempPath() const;
    void setDownloadTempPath(const QString &path);
    QString getOutputDevice() const;
    void setOutputDevice(const QString &device);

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

    // The untranslated default server texts (the home platform).
    static const char *defaultHttpServer();
    static const char *defaultWebSocketServer();

signals:
    void macChanged(QString mac);
    void depIdChanged(int depId);
    void enterpriseIdChanged(int enterpriseId);

protected:
    QVariant fileValue(const QString &key, const QVariant &defaultValue) const;
    void setFileValue(const QString &key, const QVariant &value);
    QVariant deviceValue(const QString &key, const QVariant &defaultValue) const;
    void setDeviceValue(const QString &key, const QVariant &value);

private:
    static void writeValue(QSettings *store, const QString &key, const QVariant &value);

    // QSettings objects are reentrant, not thread-safe: every access to the
    // two stores goes through this lock.
    mutable QMutex _storeMutex;
    QSharedPointer<QSettings> _fileStore;
    QSharedPointer<QSettings> _deviceStore;

    QAtomicInt _depId { 0 };
    QAtomicInt _enterpriseId { 0 };
    bool _useNewMac = false;
    const QString _version;
};
