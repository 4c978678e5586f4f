#include "messagesingalsender.h"

MessageSingalSender::MessageSingalSender(QObject *parent)
    : QObject(parent)
{
    // The status travels through queued connections to the UI thread.
    qRegisterMetaType<ToolTipStatus::Status>("ToolTipStatus::Status");
}
