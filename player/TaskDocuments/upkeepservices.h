#pragma once

#include "Util/tooltipstatus.h"

#include <QString>

// The installation's upkeep the platform asks for: updates, the music folder
// emptied at the next start, and the notifications that tell staff.
//
// Called on the GUI thread only.
class UpkeepServices
{
public:
    virtual ~UpkeepServices() = default;

    // The version installed, as updates compare it.
    virtual QString installedVersion() const = 0;
    // Hands an accepted update over: the installer's address and the version
    // the push offered (what is installed is decided by the signed manifest).
    virtual void startUpdate(const QString &url, const QString &version) = 0;
    // The music folder is emptied at the next start, before anything uses it.
    virtual void clearCacheAtNextStart() = 0;
    // A notification for the user.
    virtual void notify(const QString &message, ToolTipStatus::Status status) = 0;
};
