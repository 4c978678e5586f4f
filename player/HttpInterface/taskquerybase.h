#pragma once

#include "httpinterfacebase.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// What the two task queries (GetTaskTimeList, QueryTonValeTaskInfoNew) have in
// common: their signals, the outcome groups of an answer, switching to the
// new device identifier and the handling of a success. The handling runs on
// the network thread; the signals are emitted on the object's own thread.
class TaskQueryBase : public HttpInterfaceBase
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskQueryBase)

signals:
    // The device is not registered under the identifier in force.
    void noRegister();
    // Success; taskJson is the answer's "data" as compact JSON text.
    void Register(QString taskJson);
    // The request failed (GetTaskTimeList: only for a query about today).
    void RegisterErr();

protected:
    enum class Group { SwitchIdentifier, Success, Other };

    TaskQueryBase(Settings &settings, NetworkThread &network);

    // An answer belongs to a group when its code or its code name matches;
    // the switch group is tested first.
    static Group group(std::optional<int> code, const std::string &codeName);
    // Switches to the new identifier; Retry when that gave another
    // identifier, else noRegister and Done.
    static HttpWorker::Outcome switchIdentifier(HttpWorker &worker, TaskQueryBase *self);
    // Resets the delay table, emits Register and empties the queue.
    static void succeed(HttpWorker &worker, TaskQueryBase *self, const nlohmann::json &answer);
    static void reportError(HttpWorker &worker, TaskQueryBase *self);
};
