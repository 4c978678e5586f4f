#include "testhooks.h"

#include "HttpInterface/httpworker.h"

#include <QDebug>
#include <QtGlobal>

bool TestHooks::enabled()
{
    return qEnvironmentVariable("TONVALE_TEST_HOOKS") == QLatin1String("1");
}

void TestHooks::apply()
{
    if (!enabled())
        return;
    qWarning() << "test hooks enabled";
    bool ok = false;
    const double scale = qEnvironmentVariable("TONVALE_TEST_WAIT_SCALE").toDouble(&ok);
    if (ok && scale >= 0)
        HttpWorker::setWaitScale(scale);
}

int TestHooks::statusIntervalMs(int programValue)
{
    if (!enabled())
        return programValue;
    bool ok = false;
    const int interval = qEnvironmentVariable("TONVALE_TEST_STATUS_TICK_MS").toInt(&ok);
    return ok && interval > 0 ? interval : programValue;
}
