#pragma once

#include <QDate>

// The platform's task queries: where the task documents come from. The
// new-flow query lives for the whole run; the legacy query exists only while
// the legacy flow is in use.
//
// Called on the GUI thread only.
class TaskQueryServices
{
public:
    virtual ~TaskQueryServices() = default;

    // The new-flow task query; its results come back through
    // TaskFlow::onNoRegister/onRegister/onRegisterErr.
    virtual void postTaskQuery(const QDate &date) = 0;
    virtual void restoreTaskQuery(const QDate &date) = 0;
    // The document of a coming day, kept for an outage; the answer comes back
    // through TaskFlow::onDayFetched/onDayFetchFailed.
    virtual void fetchDay(const QDate &date) = 0;

    // The legacy task query. startLegacyQuery makes a new one (releasing any
    // earlier one) and posts it; its results come back through
    // TaskFlow::onNoRegister/onLegacyRegister/onLegacyRegisterErr. The other
    // three do nothing while there is none.
    virtual void startLegacyQuery() = 0;
    virtual void postLegacyQuery() = 0;
    virtual void restoreLegacyQuery() = 0;
    virtual void releaseLegacyQuery() = 0;
};
