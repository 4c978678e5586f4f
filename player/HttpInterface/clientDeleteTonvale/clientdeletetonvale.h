#pragma once

#include "HttpInterface/httpinterfacebase.h"
#include "retcode.h"

#include <QString>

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
