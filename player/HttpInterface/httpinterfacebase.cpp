#include "httpinterfacebase.h"

HttpInterfaceBase::HttpInterfaceBase(
    Settings &settings, NetworkThread &network, const HttpWorker::Timeouts &timeouts, QObject *parent)
    : QObject(parent)
    , _worker(HttpWorker::create(settings, network, timeouts, this))
{
}

HttpInterfaceBase::~HttpInterfaceBase()
{
    _worker->detach();
}
