/*
 * Sends the device's version and identifier to the platform, one form POST for each post() call.
 * The constructor starts the worker's queue without the shared delay; the queue runs request() on
 * the network thread, and its done callback lets the next element go.
 */
#include "querytonvaleconfig.h"

#include "Settings/settings.h"

#include <QDebug>

namespace {

const char kPath[] = "/api/boss/marketing/equipmentpush/v2/querytonvaleconfig";

void request(HttpWorker &worker, std::function<void()> done)
{
    worker.runAttempts(
        [&worker](httplib::Client &client) {
            Settings &settings = worker.settings();
            return HttpWorker::postForm(client, kPath,
                { { "deviceVersion", settings.getVersion().toStdString() }, { "enterprise_id", std::string() },
                    { "serialnumber", settings.getMac().toStdString() } });
        },
        [](const httplib::Result &result) {
            // Only a missing response is tried again; an answer with status 500 also counts as
            // Done. When the attempts run out, done is still called, so a dead connection does not
            // block the queue.
            if (!result) {
                HttpWorker::logTransportFailure("Querytonvaleconfig", result.error(), true);
                return HttpWorker::Outcome::Retry;
            }
            qDebug() << "Querytonvaleconfig http success";
            return HttpWorker::Outcome::Done;
        },
        std::move(done));
}

} // namespace

Querytonvaleconfig::Querytonvaleconfig(Settings &settings, NetworkThread &network)
    : HttpInterfaceBase(settings, network, HttpWorker::kStandardTimeouts)
{
    worker()->startQueue(false,
        [](HttpWorker &worker, const QVariant &, std::function<void()> done) { request(worker, std::move(done)); });
}

void Querytonvaleconfig::post()
{
    worker()->enqueue(QVariant(char(0)));
}
