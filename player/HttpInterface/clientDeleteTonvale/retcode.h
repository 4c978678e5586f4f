#pragma once

#include <QMetaType>

// The outcomes of device unbinding. On its own, so that the dialog that shows
// them needs nothing of the HTTP client.
enum class RETCODE {
    RET_SUCCESS = 0, // platform code 0
    RET_PARAM_ERROR = 1, // -1
    RET_ACCOUNT_ERROR = 2, // 1000008
    RET_DEVICE_NOT_FOUND = 3, // 1000009
    RET_INTERFACE_ERROR = 4, // any other code, no answer, a malformed answer
};
Q_DECLARE_METATYPE(RETCODE)
