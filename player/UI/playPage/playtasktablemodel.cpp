/*
 * Serves a list of shared resources as a four-column table, with two row markers and a list-wide
 * insert flag offered as extra roles. Replacing the list is announced as a full reset, while
 * moving a marker is announced as dataChanged for the rows involved, so views and other listeners
 * can tell a new list from a new position. The markers are plain row numbers that are not checked
 * against the list when set.
 */
#include "playtasktablemodel.h"

#include <QPixmap>
#include <QVector>

PlayTaskTableModel::PlayTaskTableModel(QObject *parent)
    : QAbstractTableModel(parent)
    , _headers { QString(), tr("序号"), tr("歌曲名称"), tr("时间") }
{
    // dataChanged carries its roles in this type, which must be registered before it can travel
    // through a queued connection.
    qRegisterMetaType<QVector<int>>("QVector<int>");
}

int PlayTaskTableModel::rowCount(const QModelIndex &parent) const
{
    // A table has no children below its cells.
    return parent.isValid() ? 0 : _resources.size();
}

int PlayTaskTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _headers.size();
}

QVariant PlayTaskTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _resources.size() || index.column() >= _headers.size())
        return QVariant();
    const int row = index.row();
    const int column = index.column();

    // The markers are answered before the resource is looked up, so a row with a null resource
    // still reports them. A marker of -1 matches no valid row.
    switch (role) {
    case PlayingRole:
        return row == _playingRow;
    case InsertRole:
        return _insert;
    case NextRole:
        return row == _nextRow;
    default:
        break;
    }

    const QSharedPointer<stru_Resources> &resource = _resources.at(row);
    if (!resource)
        return QVariant();

    switch (role) {
    case Qt::DisplayRole:
        // Pads to at least three digits: row 0 shows 001 and row 999 shows 1000.
        if (column == 1)
            return QStringLiteral("%1").arg(row + 1, 3, 10, QLatin1Char('0'));
        if (column == 2)
            return resource->name;
        // Minutes are not split into hours: 245 shows 4:05 and 3725 shows 62:05. A duration below
        // 1 leaves the cell empty.
        if (column == 3 && resource->duration >= 1)
            return QStringLiteral("%1:%2")
                .arg(resource->duration / 60)
                .arg(resource->duration % 60, 2, 10, QLatin1Char('0'));
        return QVariant();
    case Qt::DecorationRole:
        if (column == 2)
            return QPixmap(_insert ? QStringLiteral(":/Tonvale/res/ico_file_music_insert.png")
                                   : QStringLiteral(":/Tonvale/res/ico_file_music.png"));
        return QVariant();
    case Qt::ToolTipRole:
        if (column == 2)
            return resource->name;
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant PlayTaskTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (section >= 1 && section < _headers.size())
        return _headers.at(section);
    return QVariant();
}

void PlayTaskTableModel::setResources(const QList<QSharedPointer<stru_Resources>> &resources)
{
    beginResetModel();
    // Compares the shared pointers, not the songs behind them, and spares only the assignment; the
    // reset is sent either way.
    if (_resources != resources)
        _resources = resources;
    endResetModel();
}

void PlayTaskTableModel::setPlaying(int row)
{
    const int old = _playingRow;
    // Set before the signals, because listeners read the roles back while handling them: the old
    // row must already answer false and the new one true.
    _playingRow = row;
    emitRowChanged(old);
    emitRowChanged(row);
}

void PlayTaskTableModel::setNext(int row)
{
    const int old = _nextRow;
    _nextRow = row;
    emitRowChanged(old);
    emitRowChanged(row);
}

void PlayTaskTableModel::emitRowChanged(int row)
{
    // -1 ("none") and rows the list no longer has have nothing to repaint.
    if (row < 0 || row >= _resources.size())
        return;
    // Covers the whole row, since the delegate's bold font affects every column.
    emit dataChanged(index(row, 0), index(row, _headers.size() - 1));
}
