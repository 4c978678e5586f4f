#pragma once

#include "HttpInterface/httpinterfacebase.h"
#include "playreportentry.h"

#include <QDateTime>
#include <QString>

// The platform's play-report request for one stored report: the attempts of
// the retry policy, then finished. Lives on the thread that created it and
// emits there; its owner deletes it. Destroying it before finished abandons
// the attempts (the request on the wire is cut, no further attempt is made).
class sendMsgCallback final : public HttpInterfaceBase
{
    Q_OBJECT
    Q_DISABLE_COPY(sendMsgCallback)

public:
    // The body carries the entry's values; only "serialVersion" is read from
    // the settings, when the request is made. Sends nothing yet.
    sendMsgCallback(Settings &settings, NetworkThread &network, const PlayReportEntry &entry);

    const PlayReportEntry &entry() const { return _entry; }
    QDateTime pushTime() const { return _entry.pushTime; }

signals:
    // Emitted once, on this object's thread, after _post's attempts have
    // ended: answered is true when some response came (the report is done,
    // whatever it said), false when none came in all attempts.
    void finished(bool answered);

public slots:
    // Hands the report to the network thread; later calls do nothing.
    void _post();

private:
    const PlayReportEntry _entry;
    bool _posted = false;
};
