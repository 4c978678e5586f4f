#include "gettasktimelist.h"

#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/util.h"

#include <QDebug>

using nlohmann::json;

namespace {
const char kPath[] = "/malvero-marketing/marketingFeign/getTaskTimeList";
} // namespace

GetTaskTimeList::GetTaskTimeList(Settings &settings, NetworkThread &network)
    : TaskQueryBase(settings, network)
{
    GetTaskTimeList *self = this;
    // The queue handles one date at a time: done has to run before the worker takes the next, and
    // request() hands it to runAttempts() for that. The argument true switches the delay table on,
    // so a queued date first waits there.
    worker()->startQueue(true, [self](HttpWorker &worker, const QVariant &element, std::function<void()> done) {
        request(worker, self, element.toDate(), Purpose::Query, std::move(done));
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
    GetTaskTimeList *self = this;
    worker()->runOnThread([self, date](HttpWorker &worker) {
        std::shared_ptr<HttpWorker> held = worker.shared_from_this();
        // Opens the gate taken above once the attempts end, be it with an answer, by running out
        // or after a stop. The held pointer keeps the worker alive until then, even if this object
        // is destroyed meanwhile.
        request(worker, self, date, Purpose::Query, [held] { held->endExclusive(); });
    });
}

void GetTaskTimeList::fetchDay(QDate date)
{
    qInfo() << "fetch day:" << date;
    GetTaskTimeList *self = this;
    // The completion function is empty because this request neither occupies the queue nor holds
    // the gate.
    worker()->runOnThread([self, date](HttpWorker &worker) { request(worker, self, date, Purpose::Prefetch, {}); });
}

void GetTaskTimeList::request(
    HttpWorker &worker, GetTaskTimeList *self, const QDate &date, Purpose purpose, std::function<void()> done)
{
    // The worker reference stays valid across retries, because the continuation of each pause owns
    // a shared pointer to the worker.
    worker.runAttempts(
        [&worker, date](httplib::Client &client) {
            const QString dateText = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
            qInfo().noquote() << "dateStr:" << dateText;
            // Built anew for each attempt, so a retry sends the identifier the settings hold at
            // that moment.
            HttpWorker::Params params { { "mac", worker.settings().getMac().toStdString() } };
            if (date.isValid())
                params.emplace("dateStr", dateText.toStdString());
            return HttpWorker::get(client, kPath, params);
        },
        [&worker, self, date, purpose](
            const httplib::Result &result) { return handleAnswer(worker, self, result, date, purpose); },
        std::move(done));
}

HttpWorker::Outcome GetTaskTimeList::handleAnswer(
    HttpWorker &worker, GetTaskTimeList *self, const httplib::Result &result, const QDate &date, Purpose purpose)
{
    if (!result) {
        HttpWorker::logTransportFailure("getTaskTimeList", result.error(), false);
    } else if (result->status != 200) {
        qDebug().noquote() << "getTaskTimeList failed,httplib err code:" << result->status
                           << "err message:" << Util::logSafe(result->body);
    } else if (!Util::jsonDepthAllowed(result->body)) {
        // Refused like an answer that is not JSON: a failed query, never
        // "the platform does not know this device".
        qWarning().noquote() << "getTaskTimeList answer refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << result->body.size();
    } else if (const size_t count = Util::jsonArrayValues(
                   result->body.data(), result->body.size(), { "loopResourceDtoList", "taskResourceDtoList" });
               count > static_cast<size_t>(Util::kMaxTaskResources)) {
        // Counted before the answer is parsed: as a document it would take
        // hundreds of MB only to be refused by the parser. A failed query too.
        qWarning().noquote() << "getTaskTimeList answer refused," << count << "resources,more than"
                             << Util::kMaxTaskResources;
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
            const Group outcome = group(code, codeName);
            if (purpose == Purpose::Prefetch && outcome != Group::Other) {
                if (outcome == Group::Success) {
                    const auto data = answer.find("data");
                    const QString taskJson
                        = QString::fromStdString(data == answer.end() ? std::string("null") : data->dump());
                    worker.toOwner([self, date, taskJson] { emit self->dayFetched(date, taskJson); });
                } else {
                    worker.toOwner([self, date] { emit self->dayFetchFailed(date); });
                }
                return HttpWorker::Outcome::Done;
            }
            switch (outcome) {
            case Group::SwitchIdentifier:
                return switchIdentifier(worker, self);
            case Group::Success:
                succeed(worker, self, answer);
                return HttpWorker::Outcome::Done;
            case Group::Other:
                qWarning().noquote() << "getTaskTimeList request code err,code:"
                                     << (code ? QString::number(*code) : Util::logSafe(codeText))
                                     << ",codename:" << Util::logSafe(codeName);
                break;
            }
        } catch (const json::exception &e) {
            // The parser's message quotes the text it stopped at, which may be
            // megabytes of the answer.
            qWarning().noquote() << "getTaskTimeList failed,json catch :" << Util::logSafe(std::string(e.what()));
            qInfo().noquote() << Util::logSafe(result->body);
        }
    }
    if (purpose == Purpose::Prefetch) {
        worker.toOwner([self, date] { emit self->dayFetchFailed(date); });
        return HttpWorker::Outcome::Done;
    }
    // Only a failure about today matters to the caller: it then falls back
    // to the cached tasks and asks again.
    if (date.isValid() && date == Clock::today())
        reportError(worker, self);
    return HttpWorker::Outcome::Done;
}
