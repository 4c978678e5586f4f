#include "messagesingalsender.h"

MessageSingalSender *MessageSingalSender::instance()
{
    static MessageSingalSender sender;
    return &sender;
}

MessageSingalSender::MessageSingalSender(QObject *parent)
    : QObject(parent)
{
    // The status travels through queued connections to the UI thread.
    qRegisterMetaType<ToolTipStatus::Status>("ToolTipStatus::Status");
}
