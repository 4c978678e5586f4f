#pragma once

#include <QObject>
#include <QString>

class DeviceServices;
class InsertServices;
class PlayTaskServices;
class TaskFlow;
class UpkeepServices;

// Reads the messages the platform pushes over the push channel and the
// binding channel and turns each into one action: the task flow decides what
// touches the task documents in force (which flow is in use, the documents
// pushed), the services carry out the rest: the play tasks, the insert
// material, the device's channels and configuration, the installation's
// upkeep. The message types are named in pushcontract.h. It holds no state of its own. A
// message that is not understood is logged and dropped; nothing throws out
// of here.
//
// Lives on the GUI thread; the channels' messages reach it queued, one at a
// time.
class PushDispatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PushDispatcher)

public:
    // All must outlive the dispatcher.
    PushDispatcher(TaskFlow &flow, PlayTaskServices &tasks, InsertServices &inserts, DeviceServices &device,
        UpkeepServices &upkeep, QObject *parent = nullptr);

    // A message of the push channel.
    void dispatch(const QString &text) const;
    // A message of the binding channel.
    void dispatchBinding(const QString &text) const;

    // The leading decimal number of a message type text, as C's atoi reads
    // it ("12abc" is 12; no number is 0).
    static int messageType(const QString &text);
    // The id a pushed insert resource is stored under: minus the value of
    // the last six hexadecimal digits of the MD5 digest of its URL (Latin-1),
    // so -16777215 <= id <= 0. It names the file in the music folder.
    static int insertResourceId(const QString &url);
    // Whether an update message offers a version to install: newer than
    // ours (dotted numbers compared part by part, see UpdateStager::isNewer)
    // and with a download address.
    static bool updateWanted(const QString &ourVersion, const QString &offeredVersion, const QString &url);

private:
    void legacyDocument(const QString &msg) const;
    void removeTask(const QString &msg) const;
    void update(const QString &msg) const;
    void newDocument(const QString &msg) const;
    void insertResource(const QString &msg) const;
    void insertTask(const QString &element) const;

    TaskFlow &_flow;
    PlayTaskServices &_tasks;
    InsertServices &_inserts;
    DeviceServices &_device;
    UpkeepServices &_upkeep;
};
