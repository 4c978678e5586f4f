#include "httpinterfacebase.h"

#include "Settings/settings.h"

HttpInterfaceBase::HttpInterfaceBase(Settings *settings, const HttpWorker::Timeouts &timeouts, QObject *parent)
    : QObject(parent)
    , _worker(HttpWorker::create(settings ? settings : Settings::instance(), timeouts, this))
{
}

HttpInterfaceBase::~HttpInterfaceBase()
{
    _worker->detach(_abandonOnDestruction);
}
