#pragma once

#include "HttpInterface/httpinterfacebase.h"

#include <QMetaType>
#include <QString>

// The outcomes of device unbinding.
enum class RETCODE {
    RET_SUCCESS = 0, // platform code 0
    RET_PARAM_ERROR = 1, // -1
    RET_ACCOUNT_ERROR = 2, // 1000008
    RET_DEVICE_NOT_FOUND = 3, // 1000009
    RET_INTERFACE_ERROR = 4, // any other code, no answer, a malformed answer
};
Q_DECLARE_METATYPE(RETCODE)

// Device unbinding with the platform account's user name and password. The
// result comes as sigDeleteTonvaleRet, exactly once per onPost, on the thread
// that created the object (connect with the default connection type).
// Requests run on the shared network thread.
class ClientDeleteTonvale final : public HttpInterfaceBase
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientDeleteTonvale)

public:
    ClientDeleteTonvale(Settings &settings, NetworkThread &network);

    // Calls onPost from this object's event loop (queued); returns at once.
    // Any thread.
    void post(const QString &username, const QString &password, const QString &deviceMac);

    // The message of an outcome. The texts of the five outcomes were taken
    // when the program started, before any translation was installed; an
    // unknown value gives "未知错误", translated now.
    static QString retCodeMessage(RETCODE retCode);

public slots:
    // Hands the request to the network thread (sent once, when
    // "System/HttpRetryCount" is 1 or more); returns at once.
    void onPost(QString username, QString password, QString deviceMac);

signals:
    void sigDeleteTonvaleRet(RETCODE retCode);
};
