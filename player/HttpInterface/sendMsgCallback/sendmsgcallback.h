#pragma once

#include "HttpInterface/httpinterfacebase.h"

#include <QDateTime>
#include <QString>

// The play report of an insert task: sent once, when asked, then the object
// disposes of itself. Created and driven by the play loop on its thread.
class sendMsgCallback final : public HttpInterfaceBase
{
    Q_OBJECT
    Q_DISABLE_COPY(sendMsgCallback)

public:
    // Records the push time (now); sends nothing.
    sendMsgCallback(Settings &settings, NetworkThread &network);

    // Why the insert task did not play through; empty when it did. Set before
    // _post.
    void setErrorResult(const QString &errorResult);
    QDateTime pushTime() const { return _pushTime; }

public slots:
    // Hands the report to the network thread (attempts with the retry
    // policy) and deletes this object later; the report is still sent after
    // that. Destroying the object without _post sends nothing.
    void _post();

private:
    const QDateTime _pushTime;
    QString _errorResult;
    bool _posted = false;
};
