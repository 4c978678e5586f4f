/*
 * Keeps the download queue as a list of shared items and presents it as a four-column table.
 * Writes come through setData, append and removeRows, while itemAt and nextItem may reorder the
 * list as they pick a file, so a row number holds only until the next such call. The set of queued
 * ids and the atomic count shadow the list and must change with it: the set refuses duplicates,
 * and the count can be read without touching the list.
 */
#include "downloadmodel.h"

#include "Util/clock.h"

#include <QDebug>
#include <QVector>
#include <algorithm>

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number(bytes / 1024.0 / 1024.0, 'g', 2);
}

} // namespace

DownloadModel::DownloadModel(std::function<int()> currentTaskId, QObject *parent)
    : QAbstractTableModel(parent)
    , _headers({ QStringLiteral("歌曲"), QStringLiteral("下载进度/文件大小"), QStringLiteral("进度"),
          QStringLiteral("速度") })
    , _currentTaskId(std::move(currentTaskId))
{
    // dataChanged carries a QVector<int> of roles, and Qt can deliver that over a queued
    // connection only once the type is registered.
    qRegisterMetaType<QVector<int>>("QVector<int>");
}

int DownloadModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _items.size();
}

int DownloadModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _headers.size();
}

QVariant DownloadModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size() || index.column() >= _headers.size())
        return QVariant();
    const DownloadItem &item = *_items.at(index.row());
    if (index.column() == 0 && (role == Qt::DisplayRole || role == Qt::ToolTipRole))
        return item.resource ? item.resource->name : QString();
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case 1:
        return QStringLiteral("%1MB/%2MB").arg(megabytes(item.received), megabytes(item.total));
    case 2:
        // An unknown total shows as nothing done rather than as NaN.
        return item.total > 0 ? item.received * 100.0 / item.total : 0.0;
    // A valid retryAt wins over a started time, so a new attempt shows its speed only after
    // RetryAtRole has been cleared with an invalid date.
    case 3:
        // Contains 等待, so the page draws it grey like a row not started.
        if (item.retryAt.isValid())
            return tr("等待重试");
        if (item.started.isValid()) {
            // The extra second keeps the first moments from dividing by zero: 6 MB received after
            // 2 s gives 6 / 3, shown as 2MB/s.
            const qint64 seconds = item.started.secsTo(Clock::now());
            return QStringLiteral("%1MB/s").arg(
                QString::number(item.received / 1024.0 / 1024.0 / (seconds + 1), 'g', 2));
        }
        return tr("等待");
    default:
        return QVariant();
    }
}

QVariant DownloadModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The first column is the song's name; its header stays empty.
    if (section >= 1 && section < _headers.size())
        return _headers.at(section);
    return QVariant();
}

// The index's column is ignored, since the role alone picks the field. An unknown role returns
// false before any signal is emitted.
bool DownloadModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.row() >= _items.size()) {
        qDebug() << "index is invalid,index.row:" << index.row();
        return false;
    }
    DownloadItem &item = *_items[index.row()];
    switch (role) {
    case StartedRole:
        item.started = value.toDateTime();
        break;
    case TotalRole:
        item.total = value.toLongLong();
        break;
    case ReceivedRole:
        item.received = value.toLongLong();
        break;
    case RetryAtRole:
        item.retryAt = value.toDateTime();
        // The next attempt starts its own speed count.
        if (item.retryAt.isValid())
            item.started = QDateTime();
        break;
    default:
        qDebug() << "role is invalid,role is" << role;
        return false;
    }
    // One field can feed several cells, as received does with size, percentage and speed, so
    // columns 1 to 3 are refreshed together; the name never changes here.
    emit dataChanged(this->index(index.row(), 1), this->index(index.row(), 3));
    return true;
}

bool DownloadModel::removeRows(int row, int count, const QModelIndex &parent)
{
    if (parent.isValid() || row < 0 || row >= _items.size())
        return false;
    beginResetModel();
    // Each removal moves the next item up into the same row, so the index stays put. A count past
    // the end stops there: row 1, count 5 of 3 rows removes two.
    for (int i = 0; i < count && row < _items.size(); ++i) {
        const QSharedPointer<DownloadItem> item = _items.takeAt(row);
        // Forgetting the id lets the same resource be queued again later.
        if (item->resource)
            _ids.remove(item->resource->id);
    }
    _count = _items.size();
    endResetModel();
    return true;
}

void DownloadModel::append(const QSharedPointer<DownloadItem> &item)
{
    // Refusing items without a resource here is what lets the ordering and the searches below
    // dereference it unchecked.
    if (!item || !item->resource || _ids.contains(item->resource->id))
        return;
    beginResetModel();
    _ids.insert(item->resource->id);
    _items.append(item);
    _count = _items.size();
    endResetModel();
}

QSharedPointer<DownloadItem> DownloadModel::itemAt(int row)
{
    // Read once per call, so that the ordering cannot change in the middle of a sort.
    const int current = _currentTaskId ? _currentTaskId() : -1;
    // With task 7 playing, (task 3, url a), (7, z), (7, b) becomes (7, b), (7, z), (3, a).
    const auto before = [current](const QSharedPointer<DownloadItem> &a, const QSharedPointer<DownloadItem> &b) {
        const bool aPlaying = a->taskId == current;
        const bool bPlaying = b->taskId == current;
        if (aPlaying != bPlaying)
            return aPlaying;
        return a->resource->url < b->resource->url;
    };
    // Asked at every pump tick while rows wait to be tried again: a queue in
    // order already is not reset, so the page keeps its place.
    if (!std::is_sorted(_items.cbegin(), _items.cend(), before)) {
        beginResetModel();
        std::sort(_items.begin(), _items.end(), before);
        endResetModel();
    }
    if (row < 0 || row >= _items.size())
        return {};
    return _items.at(row);
}

QSharedPointer<DownloadItem> DownloadModel::nextItem(const QSet<int> &skip)
{
    itemAt(0); // orders the queue
    // Skipped rows keep their place, so the item returned need not be in row 0. Null means the
    // queue is empty or every id is in skip.
    for (const QSharedPointer<DownloadItem> &item : qAsConst(_items)) {
        if (!skip.contains(item->resource->id))
            return item;
    }
    return {};
}

int DownloadModel::rowOfResource(int id) const
{
    for (int row = 0; row < _items.size(); ++row) {
        if (_items.at(row)->resource->id == id)
            return row;
    }
    return -1;
}
