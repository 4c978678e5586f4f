#pragma once

#include "PlayContorller/stru_task.h"

#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <functional>

// The tasks in force and their files: what a task document or a pushed
// message changes in the play and download controllers.
//
// Called on the GUI thread only.
class PlayTaskServices
{
public:
    virtual ~PlayTaskServices() = default;

    // The complete task list of an applied document (possibly empty), once
    // per document, before its tasks are queued for download.
    // replacesDefaultTask: the list replaces the default task too (a
    // new-format document, which carries none); otherwise the default task
    // stays unless the list brings one.
    virtual void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask) = 0;
    virtual void removeTask(int taskId) = 0;
    virtual QSharedPointer<stru_Task> currentTask() const = 0;
    virtual QString currentMusicName() const = 0;

    // Queues the missing audio files of a task.
    virtual void appendDownload(const QSharedPointer<stru_Task> &task) = 0;
    // Runs fn on the GUI thread once the scans that appendDownload started
    // so far have run and the rows they queued are in the download queue, so
    // that the queue is judged with them. fn is dropped at shutdown.
    virtual void runAfterDownloadScans(std::function<void()> fn) = 0;
    // The ids of the resources the services still name: those of the play
    // controller's tasks in force (scheduled, default, current and insert
    // tasks, the song playing) and of the insert material waiting to be
    // fetched. The download queue's own rows do not count: a row is only
    // there because something named it.
    virtual QSet<int> resourceIdsInUse() const = 0;
    // Takes the download queue's rows that neither `named` nor the insert
    // material waiting names out of the queue; returns the ids still queued
    // (see DownloadContorller::keepQueuedOf).
    virtual QSet<int> keepDownloadsOf(const QSet<int> &named) = 0;
    // Runs fn off the GUI thread, behind the download scans queued so far;
    // fn owns everything it uses and is dropped at shutdown.
    virtual void runFileWork(std::function<void()> fn) = 0;
    // The music folder whose expired files are deleted; empty names none.
    virtual QString musicFolder() const = 0;
};
