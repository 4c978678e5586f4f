#include "gettasktimelist.h"

#include "Settings/settings.h"
#include "Util/clock.h"

#include <QDebug>

using nlohmann::json;

namespace {
const char kPath[] = "/malvero-marketing/marketingFeign/getTaskTimeList";
} // namespace

GetTaskTimeList::GetTaskTimeList(Settings &settings, NetworkThread &network)
    : TaskQueryBase(settings, network)
{
    TaskQueryBase *self = this;
    worker()->startQueue(true, [self](HttpWorker &worker, const QVariant &element, std::function<void()> done) {
        request(worker, self, element.toDate(), std::move(done));
    });
}

void GetTaskTimeList::post(QDate date)
{
    qInfo() << "post data:" << date;
    worker()->enqueue(QVariant(date));
}

void GetTaskTimeList::restore(QDate date)
{
    // Taken here, at once, so that a second restore while this one is still
    // in progress gives up instead of queueing behind it.
    if (!worker()->beginExclusive()) {
        qInfo() << "restore getTaskTimeList failed,mutex is busy";
        return;
    }
    TaskQueryBase *self = this;
    worker()->runOnThread([self, date](HttpWorker &worker) {
        std::shared_ptr<HttpWorker> held = worker.shared_from_this();
        request(worker, self, date, [held] { held->endExclusive(); });
    });
}

void GetTaskTimeList::request(HttpWorker &worker, TaskQueryBase *self, const QDate &date, std::function<void()> done)
{
    worker.runAttempts(
        [&worker, date](httplib::Client &client) {
            const QString dateText = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
            qInfo().noquote() << "dateStr:" << dateText;
            HttpWorker::Params params { { "mac", worker.settings().getMac().toStdString() } };
            if (date.isValid())
                params.emplace("dateStr", dateText.toStdString());
            return HttpWorker::get(client, kPath, params);
        },
        [&worker, self, date](const httplib::Result &result) { return handleAnswer(worker, self, result, date); },
        std::move(done));
}

HttpWorker::Outcome GetTaskTimeList::handleAnswer(
    HttpWorker &worker, TaskQueryBase *self, const httplib::Result &result, const QDate &date)
{
    if (!result) {
        HttpWorker::logTransportFailure("getTaskTimeList", result.error(), false);
    } else if (result->status != 200) {
        qDebug().noquote() << "getTaskTimeList failed,httplib err code:" << result->status
                           << "err message:" << QString::fromStdString(result->body);
    } else {
        try {
            const json answer = json::parse(result->body);
            if (!answer.is_object()) {
                qWarning() << "getTaskTimeList request is not json data";
                return HttpWorker::Outcome::Retry;
            }
            static_cast<void>(answer.at("isError").get<bool>());
            const std::string codeText = answer.at("code").get<std::string>();
            const std::string codeName = answer.at("result").get<std::string>();
            // A code that is not a decimal number matches no code; only its
            // name can still place the answer in a group.
            const std::optional<int> code = HttpWorker::decimalCode(codeText);
            switch (group(code, codeName)) {
            case Group::SwitchIdentifier:
                return switchIdentifier(worker, self);
            case Group::Success:
                succeed(worker, self, answer);
                return HttpWorker::Outcome::Done;
            case Group::Other:
                qWarning().noquote() << "getTaskTimeList request code err,code:"
                                     << (code ? QString::number(*code) : QString::fromStdString(codeText))
                                     << ",codename:" << QString::fromStdString(codeName);
                break;
            }
        } catch (const json::exception &e) {
            qWarning().noquote() << "getTaskTimeList failed,json catch :" << e.what();
            qInfo().noquote() << QString::fromStdString(result->body);
        }
    }
    // Only a failure about today matters to the caller: it then falls back
    // to the cached tasks and asks again.
    if (date.isValid() && date == Clock::today())
        reportError(worker, self);
    return HttpWorker::Outcome::Done;
}
