#pragma once

#include "HttpInterface/httpinterfacebase.h"

// The device configuration query: tells the platform the device's identifier
// and program version. Nothing is reported back; a request that reaches the
// platform is done whatever the answer.
class Querytonvaleconfig final : public HttpInterfaceBase
{
    Q_OBJECT
    Q_DISABLE_COPY(Querytonvaleconfig)

public:
    Querytonvaleconfig(Settings &settings, NetworkThread &network);

public slots:
    // Queues one request. Any thread; never waits for the network.
    void post();
};
