#pragma once

#include "PlayContorller/stru_resources.h"
#include "PlayContorller/stru_task.h"

#include <QSharedPointer>

// Insert material: what plays between the scheduled songs, pushed by the
// platform.
//
// Called on the GUI thread only.
class InsertServices
{
public:
    virtual ~InsertServices() = default;

    // Fetch pushed insert material, then play it.
    virtual void insertResource(const QSharedPointer<stru_Resources> &resource) = 0;
    virtual void insertTask(const QSharedPointer<stru_Task> &task) = 0;
    // Play an insert task whose files are on disk.
    virtual void addInsertTask(const QSharedPointer<stru_Task> &task) = 0;
};
