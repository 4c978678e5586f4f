#pragma once

#include "httpworker.h"

#include <QObject>

#include <memory>

class NetworkThread;
class Settings;

// Base of the five platform interfaces. The object itself stays on the thread
// that created it and emits its signals there; its requests and waits run on
// the shared NetworkThread. Destroying the object never waits for a request
// in progress: the worker is detached and goes by itself. settings and
// network must outlive the object.
class HttpInterfaceBase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpInterfaceBase)

public:
    ~HttpInterfaceBase() override;

protected:
    // The base URL is read once, here.
    HttpInterfaceBase(
        Settings &settings, NetworkThread &network, const HttpWorker::Timeouts &timeouts, QObject *parent = nullptr);

    const std::shared_ptr<HttpWorker> &worker() const { return _worker; }

private:
    std::shared_ptr<HttpWorker> _worker;
};
