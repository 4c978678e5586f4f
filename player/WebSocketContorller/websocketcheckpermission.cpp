#include "websocketcheckpermission.h"

#include "Settings/settings.h"

WebSocketCheckPermission *WebSocketCheckPermission::instance()
{
    static WebSocketCheckPermission channel(Settings::instance());
    return &channel;
}

WebSocketCheckPermission::WebSocketCheckPermission(Settings *settings)
    : WebSocketChannel(settings, StoreIds::Unbound, QStringLiteral("WebSocketCheckPermission"))
{
}

WebSocketCheckPermission::~WebSocketCheckPermission() = default;
