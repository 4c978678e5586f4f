#pragma once

#include "pushdispatcher.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <memory>

class Settings;
class TaskDocumentParser;
class TaskFlowPorts;

// The player's task flow: which of the two task document formats is in force,
// the last good document kept in a cache file and restored while the platform
// cannot be reached, the messages the platform pushes, pushed insert material,
// the play status every 20 seconds with the evening query for tomorrow, and
// the hand-over of a self-update. It has no widgets; what the window shows
// leaves through the signals below, everything else through TaskFlowPorts.
//
// GUI thread only: the query results, pushed messages and insert
// notifications are delivered here queued, one at a time.
class TaskFlow final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskFlow)

public:
    // cacheDir: the folder of the cached task documents (the program folder).
    TaskFlow(Settings &settings, TaskFlowPorts &ports, const QString &cacheDir, QObject *parent = nullptr);
    ~TaskFlow() override;

    // The first query: it always asks for a new task document.
    void start();

    // The task document parsers; see TaskDocumentParser.
    bool parsePlayTask(const QString &taskJson);
    int parseNewPlayTask(const QString &taskJson);
    // The date of the new document in force; null while the legacy flow is
    // in use.
    QDate currentDate() const;
    bool newTaskInForce() const;
    // Documents waiting for their midnight.
    int pendingDeferrals() const;

    // Results of the new-flow query.
    void onNoRegister();
    void onRegister(const QString &taskJson);
    void onRegisterErr();
    // Results of the legacy query.
    void onLegacyRegister(const QString &taskJson);
    void onLegacyRegisterErr();
    // Messages of the push channel and of the binding channel.
    void onPushMessage(const QString &text);
    void onBindingMessage(const QString &text);
    // A pushed insert resource is on disk: play it now.
    void onInsertResource(int id, const QString &name);
    // Asks again for the tasks at once (register-page button, binding).
    void restoreTasks();
    // The 20-second tick: play status, then the evening query for tomorrow.
    void statusTick();

    // Empties the music folder when a clear is pending (and clears the flag).
    void clearCache();
    // Deletes both cached task documents.
    void clearOfflineTask();

    // The status tick asks for tomorrow's tasks from 23:55:00 to 23:59:59.
    static bool rolloverDue(const QDateTime &now);
    // The status tick's date check at Clock::now(): logs the time and, in
    // the rollover window, the decision; returns tomorrow's date when it is
    // to be asked for (a query object exists and the document in force is
    // today's), else a null date.
    static QDate rolloverQueryDate(bool haveQuery, const QDate &currentDate);

signals:
    // For the window.
    void showRegisterPage();
    void leaveRegisterPage();
    void storeNameChanged(const QString &name);
    void deviceNameChanged(const QString &name);

private:
    void initParser();
    void registered();
    void switchToLegacyFlow();
    void returnToNewFlow();
    void restoreOfflineTasks(const QString &path);

    Settings &_settings;
    TaskFlowPorts &_ports;
    const QString _cacheDir;
    TaskDocumentParser *_parser = nullptr;
    std::unique_ptr<PushDispatcher> _dispatcher;
    // The cached document is restored once per run in the new flow.
    bool _offlineRestored = false;
};
