#include "websocketcheckpermission.h"

#include "Settings/settings.h"

WebSocketCheckPermission::WebSocketCheckPermission(Settings *settings)
    : WebSocketChannel(settings, StoreIds::Unbound, QStringLiteral("WebSocketCheckPermission"))
{
}

WebSocketCheckPermission::~WebSocketCheckPermission() = default;
