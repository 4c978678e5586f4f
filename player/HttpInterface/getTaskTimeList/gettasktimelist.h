#pragma once

#include "HttpInterface/taskquerybase.h"

#include <QDate>

// The day schedule query: the task document of one day, and at the same time
// whether the device is bound to a store. Signals (from TaskQueryBase) are
// emitted on the thread that created the object.
class GetTaskTimeList final : public TaskQueryBase
{
    Q_OBJECT
    Q_DISABLE_COPY(GetTaskTimeList)

public:
    GetTaskTimeList(Settings &settings, NetworkThread &network);

public slots:
    // Queues a request for date (an invalid date asks without a day). Any
    // thread; never waits for the network.
    void post(QDate date);
    // An immediate request, outside the queue and the delay table; given up
    // when another restore is still in progress. Meanwhile no queued date is
    // sent, and dates posted meanwhile are queued once it has ended. Any
    // thread; never waits for the network.
    void restore(QDate date);

private:
    static void request(HttpWorker &worker, TaskQueryBase *self, const QDate &date, std::function<void()> done);
    static HttpWorker::Outcome handleAnswer(
        HttpWorker &worker, TaskQueryBase *self, const httplib::Result &result, const QDate &date);
};
