#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>

#include <functional>

// Helpers of the end-to-end tests, which run the real programs as separate
// processes and check them from outside.
namespace E2e {

// Polls condition every 100 ms, events processed meanwhile.
bool waitFor(const std::function<bool()> &condition, int timeoutMs);
quint16 freePort();
QByteArray readFile(const QString &path);

// Removes the launcher's segment a killed launcher left behind. Its name is
// bound to a file in the temporary folder the launcher ran with: tmpDir (empty:
// this process's own).
void removeLauncherSegment(const QString &tmpDir = QString());

// The pid of the last "Tonvale start" line in a player log, of that version
// when one is given; 0 when there is none.
qint64 playerPid(const QString &log, const QString &version = QString());

// The identifier a first start of an unknown device made and stored, from the
// player's log; empty when it is not there (yet).
QString newDeviceId(const QString &log);

// Sends a message over the single-instance channel of the player running from
// programDir with temporary folder tmpDir (the tray's exit action, for one, with
// test hooks on); true when the player acknowledged it.
bool sendToPlayer(const QString &programDir, const QString &tmpDir, const QString &message);

// The demo platform's admin API, JSON in and out, waited for synchronously.
class AdminApi final
{
public:
    void setBaseUrl(const QString &url) { _baseUrl = url; }
    QJsonDocument request(const QString &path, const QJsonObject *body, int *status = nullptr);
    QJsonObject get(const QString &path) { return request(path, nullptr).object(); }
    QJsonObject post(const QString &path, const QJsonObject &body, int *status = nullptr)
    {
        return request(path, &body, status).object();
    }

private:
    QString _baseUrl;
    QNetworkAccessManager _network;
};

} // namespace E2e
