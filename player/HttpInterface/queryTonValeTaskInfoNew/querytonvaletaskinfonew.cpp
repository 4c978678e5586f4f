#include "querytonvaletaskinfonew.h"

#include "Settings/settings.h"
#include "Util/util.h"

#include <QDebug>

using nlohmann::json;

namespace {
const char kPath[] = "/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew";
} // namespace

QueryTonValeTaskInfoNew::QueryTonValeTaskInfoNew(Settings &settings, NetworkThread &network)
    : TaskQueryBase(settings, network)
{
    // The worker can outlive this object, so self is only passed along in this file and must not
    // be dereferenced on the network thread.
    TaskQueryBase *self = this;
    worker()->startQueue(true, [self](HttpWorker &worker, const QVariant &, std::function<void()> done) {
        request(worker, self, std::move(done));
    });
}

void QueryTonValeTaskInfoNew::post()
{
    // The element carries no data and the queue callback ignores it: two calls simply mean two
    // requests, one after the other.
    worker()->enqueue(QVariant(char(0)));
}

void QueryTonValeTaskInfoNew::restore()
{
    TaskQueryBase *self = this;
    // There is no queue to inform, so done is empty. The request can run during the retry pause of
    // a queued one.
    worker()->runOnThread([self](HttpWorker &worker) { request(worker, self, {}); });
}

void QueryTonValeTaskInfoNew::request(HttpWorker &worker, TaskQueryBase *self, std::function<void()> done)
{
    worker.runAttempts(
        [&worker](httplib::Client &client) {
            return HttpWorker::postForm(
                client, kPath, { { "serialnumber", worker.settings().getMac().toStdString() } });
        },
        [&worker, self](const httplib::Result &result) { return handleAnswer(worker, self, result); }, std::move(done));
}

HttpWorker::Outcome QueryTonValeTaskInfoNew::handleAnswer(
    HttpWorker &worker, TaskQueryBase *self, const httplib::Result &result)
{
    if (!result) {
        HttpWorker::logTransportFailure("CheckPermission", result.error(), true);
    } else {
        qDebug() << "CheckPermission http success";
        // Refused like an answer that is not JSON: a failed query, asked
        // again, never "the platform does not know this device".
        if (!Util::jsonDepthAllowed(result->body)) {
            qWarning().noquote() << "CheckPermission answer refused,nested deeper than" << Util::kMaxJsonDepth
                                 << "levels,size:" << result->body.size();
            reportError(worker, self);
            return HttpWorker::Outcome::Done;
        }
        // Counted before the answer is parsed, as the day query's answer is.
        const size_t count = Util::jsonArrayValues(
            result->body.data(), result->body.size(), { "defaultTaskInfo", "loopResourceList", "resources" });
        if (count > static_cast<size_t>(Util::kMaxTaskResources)) {
            qWarning().noquote() << "CheckPermission answer refused," << count << "resources,more than"
                                 << Util::kMaxTaskResources;
            reportError(worker, self);
            return HttpWorker::Outcome::Done;
        }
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
                    succeed(worker, self, answer);
                    return HttpWorker::Outcome::Done;
                case Group::Other:
                    qWarning().noquote() << "CheckPermission request code err,code:" << code
                                         << ",codename:" << Util::logSafe(codeName);
                    break;
                }
            }
        } catch (const json::exception &e) {
            // The parser's message quotes the text it stopped at, which may be
            // megabytes of the answer.
            qWarning().noquote() << "CheckPermission failed,json catch :" << Util::logSafe(std::string(e.what()));
            qInfo().noquote() << Util::logSafe(result->body);
        }
    }
    reportError(worker, self);
    return HttpWorker::Outcome::Done;
}
