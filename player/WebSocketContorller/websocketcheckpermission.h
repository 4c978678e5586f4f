#pragma once

#include "websocketchannel.h"

// The binding channel of a device not yet bound to a store: open while the
// register page is shown, so the platform can announce the binding; then
// stopped.
class WebSocketCheckPermission final : public WebSocketChannel
{
    Q_OBJECT
    Q_DISABLE_COPY(WebSocketCheckPermission)

public:
    explicit WebSocketCheckPermission(Settings *settings);
    ~WebSocketCheckPermission() override;

    using WebSocketChannel::stop;
};
