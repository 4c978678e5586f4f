#include "sendmsgcallback.h"

#include "Settings/settings.h"
#include "Util/util.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <memory>

using nlohmann::json;

namespace {

const char kPath[] = "/malvero-marketing/marketingFeign/sendMsgCallback";

// A gateway or server that is down answers 502, 503 or 504 with a page of
// its own rather than the platform's JSON: the report has not been taken,
// and is tried again as if no answer had come.
bool unavailable(const httplib::Result &result)
{
    const int status = result->status;
    return (status == 502 || status == 503 || status == 504)
        && (!Util::jsonDepthAllowed(result->body) || !json::accept(result->body));
}

HttpWorker::Outcome handleAnswer(const httplib::Result &result)
{
    if (!result || unavailable(result))
        return HttpWorker::Outcome::Retry;
    if (!Util::jsonDepthAllowed(result->body)) {
        qWarning().noquote() << "sendMsgCallback answer refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << result->body.size();
        return HttpWorker::Outcome::Done;
    }
    try {
        const json answer = json::parse(result->body);
        if (answer.at("isError").get<bool>()) {
            // Read before the log line starts: a failed read must not leave a
            // half-written line behind.
            const QString result = QString::fromStdString(answer.at("result").get<std::string>());
            qWarning().noquote() << "post err:" << Util::logSafe(result);
        }
    } catch (const json::exception &e) {
        // The parser's message quotes the text it stopped at, which may be
        // megabytes of the answer.
        qWarning().noquote() << "sendMsgCallback json parse error:" << Util::logSafe(std::string(e.what()));
    }
    return HttpWorker::Outcome::Done;
}

} // namespace

sendMsgCallback::sendMsgCallback(Settings &settings, NetworkThread &network, const PlayReportEntry &entry)
    : HttpInterfaceBase(settings, network, HttpWorker::kReportTimeouts)
    , _entry(entry)
{
}

void sendMsgCallback::_post()
{
    if (_posted)
        return;
    _posted = true;
    const std::string pushTime = _entry.pushTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    const std::string errorResult = _entry.errorResult.toStdString();
    const std::string resultCode = _entry.resultCode.toStdString();
    const std::string serialNumber = _entry.serialNumber.toStdString();
    const qint64 storeCode = _entry.storeCode;
    sendMsgCallback *self = this;
    worker()->runOnThread([self, pushTime, errorResult, resultCode, serialNumber, storeCode](HttpWorker &worker) {
        // Network thread only; the attempts run one after another there.
        auto answered = std::make_shared<bool>(false);
        worker.runAttempts(
            [&worker, pushTime, errorResult, resultCode, serialNumber, storeCode](httplib::Client &client) {
                json body = json::object();
                body["errorResult"] = errorResult;
                body["pushTime"] = pushTime;
                body["remark"] = "";
                body["resultCode"] = resultCode;
                body["serialNumber"] = serialNumber;
                body["serialVersion"] = worker.settings().getVersion().toStdString();
                body["storeCode"] = storeCode;
                body["storeName"] = "";
                return HttpWorker::postJson(client, kPath, body.dump());
            },
            [answered](const httplib::Result &result) {
                if (result && !unavailable(result))
                    *answered = true;
                return handleAnswer(result);
            },
            [&worker, self, answered] {
                const bool done = *answered;
                // Dropped when the object is already gone.
                worker.toOwner([self, done] { emit self->finished(done); });
            });
    });
}
