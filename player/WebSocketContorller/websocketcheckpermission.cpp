/*
 * Sets up the channel with Unbound ids, so its URL carries -1 for both; connecting, pinging and
 * reconnecting are all inherited.
 */
#include "websocketcheckpermission.h"

#include "Settings/settings.h"
#include "Util/ownedinstance.h"

WebSocketCheckPermission *WebSocketCheckPermission::instance()
{
    return OwnedInstance<WebSocketCheckPermission>::get();
}

WebSocketCheckPermission::WebSocketCheckPermission(Settings *settings)
    : WebSocketChannel(settings, StoreIds::Unbound, QStringLiteral("WebSocketCheckPermission"))
{
}

WebSocketCheckPermission::~WebSocketCheckPermission() = default;
