/*
 * Sorts the answer to a task query into a group and carries the outcome out: a changed identifier
 * leads to another attempt, a success hands the task text over. The handlers get the worker and
 * reach the query object only through toOwner, so its signals are emitted on its own thread.
 */
#include "taskquerybase.h"

#include "Settings/settings.h"

TaskQueryBase::TaskQueryBase(Settings &settings, NetworkThread &network)
    : HttpInterfaceBase(settings, network, HttpWorker::kStandardTimeouts)
{
}

TaskQueryBase::Group TaskQueryBase::group(std::optional<int> code, const std::string &codeName)
{
    // One match is enough: code 0 with the name NEW_TONVALE still switches.
    if (code == 113139 || codeName == "NEW_TONVALE")
        return Group::SwitchIdentifier;
    if (code == 0 || code == 113115 || code == 113143 || codeName == "SUCCESS" || codeName == "NEW_TONVALE_NOT_START"
        || codeName == "NO_PLAYTASK")
        return Group::Success;
    return Group::Other;
}

HttpWorker::Outcome TaskQueryBase::switchIdentifier(HttpWorker &worker, TaskQueryBase *self)
{
    Settings &settings = worker.settings();
    const QString before = settings.getMac();
    settings.setUseNewMac();
    // An equal identifier means a further attempt would only repeat the same question.
    if (settings.getMac() != before)
        return HttpWorker::Outcome::Retry; // ask again under the new identifier
    worker.toOwner([self] { emit self->noRegister(); });
    return HttpWorker::Outcome::Done;
}

void TaskQueryBase::succeed(HttpWorker &worker, TaskQueryBase *self, const nlohmann::json &answer)
{
    worker.network().resetRequestDelay();
    const auto data = answer.find("data");
    // Without "data" the text is "null", still valid JSON.
    const QString taskJson = QString::fromStdString(data == answer.end() ? std::string("null") : data->dump());
    worker.clearQueue();
    worker.toOwner([self, taskJson] { emit self->Register(taskJson); });
}

void TaskQueryBase::reportError(HttpWorker &worker, TaskQueryBase *self)
{
    worker.toOwner([self] { emit self->RegisterErr(); });
}
