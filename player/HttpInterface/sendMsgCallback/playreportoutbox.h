#pragma once

#include "playreportentry.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <mutex>

class NetworkThread;
class Settings;
class sendMsgCallback;

// The play reports not yet answered by the platform, kept on disk so that
// none is lost to an unreachable platform or a restart. Each report is one
// file in the folder, named by its sequence number; the reports go out
// oldest first, one at a time, through sendMsgCallback. A report is done, and
// its file removed, once the platform gave any response to it.
//
// Threads: the outbox lives on the thread that made it and emits there;
// add() and pendingCount() may be called from any thread, everything else
// on the outbox's thread only. settings and network must outlive it; the
// owner destroys it before the NetworkThread (destruction abandons the report
// in flight, which stays stored and goes out after a restart).
class PlayReportOutbox final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayReportOutbox)

public:
    struct Options
    {
        int maxEntries = 10000; // the oldest beyond this are dropped
        int maxAgeDays = 30; // reports pushed longer ago than this are dropped
        int retryFirstMs = 120000; // the pause after the first unanswered delivery
        int retryMaxMs = 1800000; // the pause doubles up to this
    };

    // Takes over what folder holds (see the source for how damaged contents
    // are set aside). Never fails: a folder that cannot be created leaves the
    // outbox working in memory only. Sends nothing until deliver() or add().
    PlayReportOutbox(Settings &settings, NetworkThread &network, const QString &folder, Options options);
    // With the default Options (a default argument cannot use them inside
    // the class).
    PlayReportOutbox(Settings &settings, NetworkThread &network, const QString &folder);
    ~PlayReportOutbox() override;

    // Stores a report of a play pushed at pushTime, with the store code and
    // device identifier the settings hold now, and asks for its delivery.
    // Returns once the report is on disk; false (with a warning) when it
    // could not be written, the report then goes out from memory only.
    // Callable from any thread.
    bool add(const QDateTime &pushTime, const QString &errorResult);

    // Number of reports stored and not yet answered. Any thread.
    int pendingCount() const;

    // Called by a test build between writing a report's temporary file
    // completely and renaming it into place. Set before the first add().
    void setBeforeRenameHook(std::function<void()> hook);

    // While held, nothing is sent (reports are still stored): the owner
    // holds the reports until the platform has confirmed the device's
    // binding, so that none goes out for a device no longer bound. Outbox
    // thread.
    void setHeld(bool held);

public slots:
    // Sends the oldest waiting report unless one is in flight or held. A retry pause
    // in progress ends here: the caller heard from the platform.
    void deliver();
    // Drops every report, the one in flight included (abandoned), and logs
    // why.
    void clear(const QString &why);

signals:
    // The number of reports waiting, on the outbox's thread, when it
    // changed.
    void pendingChanged(int count);

private:
    void load();
    bool write(const PlayReportEntry &entry); // under _mutex
    void removeFile(qint64 seq); // under _mutex
    void applyBounds(); // under _mutex
    QString fileName(qint64 seq) const;
    void sendNext();
    void onFinished(qint64 seq, bool answered);
    void notifyCount();

    Settings &_settings;
    NetworkThread &_network;
    const QString _folder;
    const Options _options;

    mutable std::mutex _mutex;
    std::map<qint64, PlayReportEntry> _entries; // under _mutex, oldest first
    qint64 _nextSeq = 1; // under _mutex
    bool _onDisk = true; // under _mutex: false when the folder is unusable
    std::function<void()> _beforeRename; // under _mutex

    // Outbox thread only.
    sendMsgCallback *_inFlight = nullptr;
    QTimer _retryTimer;
    int _pauseMs = 0; // the last retry pause, 0 after a success
    bool _held = false;
    int _announcedCount = -1;
};
