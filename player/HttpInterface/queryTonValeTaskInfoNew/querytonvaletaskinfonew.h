#pragma once

#include "HttpInterface/taskquerybase.h"

// The task information query of the legacy flow (log prefix
// "CheckPermission"): the device's task document without a date. Signals
// (from TaskQueryBase) are emitted on the thread that created the object;
// RegisterErr follows every failure.
class QueryTonValeTaskInfoNew final : public TaskQueryBase
{
    Q_OBJECT
    Q_DISABLE_COPY(QueryTonValeTaskInfoNew)

public:
    QueryTonValeTaskInfoNew(Settings &settings, NetworkThread &network);

public slots:
    // Queues one request. Any thread; never waits for the network.
    void post();
    // An immediate request, outside the queue and the delay table. Any
    // thread; never waits for the network.
    void restore();

private:
    static void request(HttpWorker &worker, TaskQueryBase *self, std::function<void()> done);
    static HttpWorker::Outcome handleAnswer(HttpWorker &worker, TaskQueryBase *self, const httplib::Result &result);
};
