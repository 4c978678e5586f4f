#include "querytonvaletaskinfonew.h"

#include "Settings/settings.h"

#include <QDebug>

using nlohmann::json;

namespace {
const char kPath[] = "/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew";
} // namespace

QueryTonValeTaskInfoNew::QueryTonValeTaskInfoNew(Settings *settings)
    : TaskQueryBase(settings)
{
    TaskQueryBase *self = this;
    worker()->startQueue(true, [self](HttpWorker &worker, const QVariant &) { request(worker, self, false); });
}

void QueryTonValeTaskInfoNew::post()
{
    worker()->enqueue(QVariant(char(0)));
}

void QueryTonValeTaskInfoNew::restore()
{
    TaskQueryBase *self = this;
    worker()->runDetached([self](HttpWorker &worker) { request(worker, self, false); });
}

void QueryTonValeTaskInfoNew::request(HttpWorker &worker, TaskQueryBase *self, bool queueLocked)
{
    worker.runAttempts(
        [&worker](httplib::Client &client) {
            return HttpWorker::postForm(
                client, kPath, { { "serialnumber", worker.settings()->getMac().toStdString() } });
        },
        [&](const httplib::Result &result) { return handleAnswer(worker, self, result, queueLocked); });
}

HttpWorker::Outcome QueryTonValeTaskInfoNew::handleAnswer(
    HttpWorker &worker, TaskQueryBase *self, const httplib::Result &result, bool queueLocked)
{
    if (!result) {
        HttpWorker::logTransportFailure("CheckPermission", result.error(), true);
    } else {
        qDebug() << "CheckPermission http success";
        try {
            const json answer = json::parse(result->body);
            if (!answer.is_object()) {
                qWarning() << "CheckPermission request is not json data";
            } else {
                static_cast<void>(answer.at("isError").get<bool>());
                // A number; a boolean or a real number is taken as an int.
                const int code = answer.at("code").get<int>();
                const std::string codeName = answer.at("codename").get<std::string>();
                switch (group(code, codeName)) {
                case Group::SwitchIdentifier:
                    return switchIdentifier(worker, self);
                case Group::Success:
                    succeed(worker, self, answer, queueLocked);
                    return HttpWorker::Outcome::Done;
                case Group::Other:
                    qWarning().noquote() << "CheckPermission request code err,code:" << code
                                         << ",codename:" << QString::fromStdString(codeName);
                    break;
                }
            }
        } catch (const json::exception &e) {
            qWarning().noquote() << "CheckPermission failed,json catch :" << e.what();
            qInfo().noquote() << QString::fromStdString(result->body);
        }
    }
    reportError(worker, self);
    return HttpWorker::Outcome::Done;
}
