#include "querytonvaleconfig.h"

#include "Settings/settings.h"

#include <QDebug>

namespace {

const char kPath[] = "/api/boss/marketing/equipmentpush/v2/querytonvaleconfig";

void request(HttpWorker &worker)
{
    worker.runAttempts(
        [&worker](httplib::Client &client) {
            Settings *settings = worker.settings();
            return HttpWorker::postForm(client, kPath,
                { { "deviceVersion", settings->getVersion().toStdString() }, { "enterprise_id", std::string() },
                    { "serialnumber", settings->getMac().toStdString() } });
        },
        [](const httplib::Result &result) {
            if (!result) {
                HttpWorker::logTransportFailure("Querytonvaleconfig", result.error(), true);
                return HttpWorker::Outcome::Retry;
            }
            qDebug() << "Querytonvaleconfig http success";
            return HttpWorker::Outcome::Done;
        });
}

} // namespace

Querytonvaleconfig::Querytonvaleconfig(Settings *settings)
    : HttpInterfaceBase(settings, HttpWorker::kStandardTimeouts)
{
    worker()->startQueue(false, [](HttpWorker &worker, const QVariant &) { request(worker); });
}

void Querytonvaleconfig::post()
{
    worker()->enqueue(QVariant(char(0)));
}
