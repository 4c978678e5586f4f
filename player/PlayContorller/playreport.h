#pragma once

#include <QString>

// The play report of an insert task as the play loop sees it: one object per
// pass through an insert task, an error text that may be set while it plays,
// and one send at its end. The HTTP report class implements it; the
// application hands the play controller a factory for it.
class PlayReport
{
public:
    virtual ~PlayReport();

    virtual void setErrorResult(const QString &error) = 0;
    // Sends the report. The object owns itself from here on and disposes of
    // itself when it is done; the caller forgets the pointer.
    virtual void post() = 0;
};
