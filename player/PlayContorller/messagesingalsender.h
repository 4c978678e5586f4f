#pragma once

#include "Util/tooltipstatus.h"

#include <QObject>
#include <QString>

// The process-wide hub through which any part of the program asks the UI to
// show a short message or a progress value. Signals may be emitted from any
// thread; receivers on other threads get them queued.
class MessageSingalSender final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MessageSingalSender)

public:
    explicit MessageSingalSender(QObject *parent = nullptr);

signals:
    void message(QString message, ToolTipStatus::Status status);
    void progress(float progress);
};
