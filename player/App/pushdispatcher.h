#pragma once

#include "PlayContorller/stru_resources.h"
#include "PlayContorller/stru_task.h"

#include <QCoreApplication>
#include <QSharedPointer>
#include <QString>
#include <functional>

// Reads the messages the platform pushes over the push channel and the
// binding channel and turns each into one action of the application
// controller. It holds no state of its own: the controller answers the
// questions (which task flow is in force) and carries out the actions
// through the hooks. A message that is not understood is logged and dropped;
// nothing throws out of here. GUI thread, one message at a time.
class PushDispatcher final
{
    Q_DECLARE_TR_FUNCTIONS(PushDispatcher)

public:
    struct Hooks
    {
        // The tasks in force come from a new task document: the legacy task
        // messages are ignored then.
        std::function<bool()> newTaskInForce;
        // No new task document is in force (the legacy flow is in use, or no
        // document came yet).
        std::function<bool()> legacyFlowInUse;
        // The parsers: true on success / TaskDocumentParser's result codes.
        std::function<bool(const QString &document)> parseLegacyDocument;
        std::function<int(const QString &document)> parseNewDocument;
        // The pushed insert task built from a new-format task element
        // (throws the JSON errors of a malformed element).
        std::function<QSharedPointer<stru_Task>(const QString &element)> buildInsertTask;
        // Back to the new flow: drop the legacy query, ask for today's
        // document. And the opposite switch, after a document without tasks.
        std::function<void()> returnToNewFlow;
        std::function<void()> switchToLegacyFlow;
        std::function<void(int taskId)> removeTask;
        // Clear the music folder at the next start and tell the user.
        std::function<void()> clearAtNextStart;
        // The program's own version, and the two outcomes of an update
        // message.
        std::function<QString()> ourVersion;
        std::function<void(const QString &url, const QString &version)> startUpdate;
        std::function<void()> queryConfiguration;
        // Fetch pushed insert material, then play it.
        std::function<void(QSharedPointer<stru_Resources>)> insertResource;
        std::function<void(QSharedPointer<stru_Task>)> insertTask;
        // The binding channel announced that the device was bound.
        std::function<void()> bound;
    };

    explicit PushDispatcher(Hooks hooks);

    // A message of the push channel.
    void dispatch(const QString &text) const;
    // A message of the binding channel.
    void dispatchBinding(const QString &text) const;

    // The leading decimal number of a message type text, as C's atoi reads
    // it ("8227abc" is 8227; no number is 0).
    static int messageType(const QString &text);
    // The id a pushed insert resource is stored under: minus the value of
    // the last six hexadecimal digits of the MD5 digest of its URL (Latin-1),
    // so -16777215 <= id <= 0. It names the file in the music folder.
    static int insertResourceId(const QString &url);
    // Whether an update message offers a version to install: newer than
    // ours (versions compare as the numbers left without their dots) and
    // with a download address.
    static bool updateWanted(const QString &ourVersion, const QString &offeredVersion, const QString &url);

private:
    void legacyDocument(const QString &msg) const;
    void removeTask(const QString &msg) const;
    void update(const QString &msg) const;
    void newDocument(const QString &msg) const;
    void insertResource(const QString &msg) const;

    Hooks _hooks;
};
