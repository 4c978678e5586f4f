#pragma once

#include <QMetaType>

// The status of a user notification. The notification dialog derives from
// this, so the values are also reachable as ToolTipDlg::Status and
// ToolTipDlg::Succeed; code without widgets uses ToolTipStatus::Status.
struct ToolTipStatus
{
    enum Status {
        Succeed = 0,
        Notice = 1,
        Fail = 2,
    };
};

Q_DECLARE_METATYPE(ToolTipStatus::Status)
