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
    // The document of a coming day, fetched to be kept for an outage: a
    // request outside the queue and the delay table, with the usual
    // attempts. Its outcome comes only through dayFetched or dayFetchFailed
    // (an answer that would switch the identifier or report the device
    // unknown counts as failed: the query for today handles those). Any
    // thread; never waits for the network.
    void fetchDay(QDate date);

signals:
    // A fetchDay answer in the success group: the "data" as compact JSON text.
    void dayFetched(QDate date, QString taskJson);
    void dayFetchFailed(QDate date);

private:
    enum class Purpose { Query, Prefetch };
    static void request(
        HttpWorker &worker, GetTaskTimeList *self, const QDate &date, Purpose purpose, std::function<void()> done);
    static HttpWorker::Outcome handleAnswer(
        HttpWorker &worker, GetTaskTimeList *self, const httplib::Result &result, const QDate &date, Purpose purpose);
};
