#include "sendmsgcallback.h"

#include "Settings/settings.h"
#include "Util/clock.h"

#include <QDebug>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const char kPath[] = "/malvero-marketing/marketingFeign/sendMsgCallback";

HttpWorker::Outcome handleAnswer(const httplib::Result &result)
{
    if (!result)
        return HttpWorker::Outcome::Retry;
    try {
        const json answer = json::parse(result->body);
        if (answer.at("isError").get<bool>()) {
            // Read before the log line starts: a failed read must not leave a
            // half-written line behind.
            const QString result = QString::fromStdString(answer.at("result").get<std::string>());
            qWarning().noquote() << "post err:" << result;
        }
    } catch (const json::exception &e) {
        qWarning().noquote() << "sendMsgCallback json parse error:" << e.what();
    }
    return HttpWorker::Outcome::Done;
}

} // namespace

sendMsgCallback::sendMsgCallback(Settings &settings, NetworkThread &network)
    : HttpInterfaceBase(settings, network, HttpWorker::kReportTimeouts)
    , _pushTime(Clock::now())
{
}

void sendMsgCallback::setErrorResult(const QString &errorResult)
{
    _errorResult = errorResult;
}

void sendMsgCallback::_post()
{
    if (_posted)
        return;
    _posted = true;
    const std::string pushTime = _pushTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    const std::string errorResult = _errorResult.toStdString();
    worker()->runOnThread([pushTime, errorResult](HttpWorker &worker) {
        worker.runAttempts(
            [&worker, pushTime, errorResult](httplib::Client &client) {
                Settings &settings = worker.settings();
                json body = json::object();
                body["errorResult"] = errorResult;
                body["pushTime"] = pushTime;
                body["remark"] = "";
                body["resultCode"] = errorResult.empty() ? "0" : "1";
                body["serialNumber"] = settings.getMac().toStdString();
                body["serialVersion"] = settings.getVersion().toStdString();
                body["storeCode"] = settings.getDepId();
                body["storeName"] = "";
                return HttpWorker::postJson(client, kPath, body.dump());
            },
            handleAnswer);
    });
    // The report is on its way: destroying this object must not cancel it.
    setAbandonOnDestruction(false);
    deleteLater();
}
