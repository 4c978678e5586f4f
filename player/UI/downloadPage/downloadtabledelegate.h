#pragma once

#include <QStyledItemDelegate>

// Draws the download page's cells: stripes on every second row, the
// percentage as a thin orange bar, the texts inset by 16 pixels and a grey
// "等待" for downloads that have not started.
class DownloadTableDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadTableDelegate)

public:
    explicit DownloadTableDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
