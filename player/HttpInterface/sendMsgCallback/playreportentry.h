#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// One play report as it was when the play happened: the values the platform
// receives, whenever the report finally goes out. seq orders the reports of
// one outbox (oldest first) and names its file.
struct PlayReportEntry
{
    qint64 seq = 0;
    QDateTime pushTime;
    QString errorResult; // empty when the play went through
    QString resultCode; // "0" when errorResult is empty, else "1"
    qint64 storeCode = 0;
    QString serialNumber;
};
