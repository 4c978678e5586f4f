#include "messagesingalsender.h"

#include "Util/ownedinstance.h"

MessageSingalSender *MessageSingalSender::instance()
{
    return OwnedInstance<MessageSingalSender>::get();
}

MessageSingalSender::MessageSingalSender(QObject *parent)
    : QObject(parent)
{
    // The status travels through queued connections to the UI thread.
    qRegisterMetaType<ToolTipStatus::Status>("ToolTipStatus::Status");
}
