#pragma once

#include "PlayContorller/stru_resources.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <atomic>
#include <functional>

// One file waiting to be fetched, or being fetched (row 0).
struct DownloadItem
{
    int taskId = 0; // the task whose scan queued the resource
    qint64 received = 0; // bytes of the file on disk
    qint64 total = 0; // full size; 0 until known
    QDateTime started; // invalid until the download starts
    QDateTime retryAt; // valid while a failed download waits to be tried again
    QSharedPointer<stru_Resources> resource;
};

// The download queue, in the order the files will be fetched, and the table
// of the download page. Lives on the GUI thread and is used only there: the
// download controller hands every change over to that thread, in order.
// queuedCount() is the one member safe to call from any thread.
class DownloadModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadModel)

public:
    enum Role {
        StartedRole = 256, // QDateTime
        TotalRole = 257, // bytes
        ReceivedRole = 258, // bytes
        // QDateTime: when a failed download is tried again; an invalid one
        // clears it. The row then shows 等待重试 as its speed.
        RetryAtRole = 259,
    };

    // currentTaskId: the id of the task playing now (-1 for none), asked on
    // the model's thread each time the next file is chosen.
    explicit DownloadModel(std::function<int()> currentTaskId, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    bool removeRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;

    // Appends the item unless its resource id is queued already.
    void append(const QSharedPointer<DownloadItem> &item);
    // Puts the files of the task playing now first, the rest after, each
    // group in url order, and returns the item at `row` (null outside).
    QSharedPointer<DownloadItem> itemAt(int row);
    // As itemAt(0), but the first item whose resource id is not in `skip`
    // (the files waiting out a pause after a failure).
    QSharedPointer<DownloadItem> nextItem(const QSet<int> &skip);
    // The row holding resource `id`, or -1.
    int rowOfResource(int id) const;
    // The ids of every queued resource (read-only).
    QSet<int> resourceIds() const { return _ids; }

    // Number of rows; safe from any thread.
    int queuedCount() const { return _count.load(); }

private:
    QList<QSharedPointer<DownloadItem>> _items;
    const QStringList _headers;
    QSet<int> _ids;
    std::atomic_int _count { 0 };
    const std::function<int()> _currentTaskId;
};
