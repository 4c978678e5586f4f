#pragma once

#include "PlayContorller/stru_resources.h"

#include <QAbstractTableModel>
#include <QList>
#include <QSharedPointer>
#include <QStringList>

// The play page's song list: number, name and length of each resource of a
// task's playlist (or of its insert-play list), plus marker roles for the
// row playing, the row next and whether this is the insert list.
//
// Lives on the GUI thread and is changed only there; the play controller
// hands its changes over through PlayViewModels, queued.
class PlayTaskTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayTaskTableModel)

public:
    enum Role {
        PlayingRole = Qt::UserRole, // 256: bool, this row is playing
        InsertRole, // 257: bool, this is the insert-play list
        NextRole, // 258: bool, this row plays next
    };

    explicit PlayTaskTableModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // A full reset, also when the list is the same; the markers keep their
    // rows (the controller sets them again with the next song).
    void setResources(const QList<QSharedPointer<stru_Resources>> &resources);
    // Marks a row (-1 for none) and repaints only the old and the new row.
    void setPlaying(int row);
    void setNext(int row);
    void setInsert(bool insert) { _insert = insert; }

    QList<QSharedPointer<stru_Resources>> resources() const { return _resources; }
    bool isInsert() const { return _insert; }
    int playingRow() const { return _playingRow; }
    int nextRow() const { return _nextRow; }

private:
    void emitRowChanged(int row);

    QStringList _headers;
    QList<QSharedPointer<stru_Resources>> _resources;
    bool _insert = false;
    int _playingRow = -1;
    int _nextRow = -1;
};
