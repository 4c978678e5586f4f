#pragma once

#include <QMovie>
#include <QSharedPointer>
#include <QStyledItemDelegate>

// Draws the rows of the play page's tables: stripes on every second row, the
// playing row bold with the equaliser animation in column 0, and in column 2
// the tags of the playing insert item and of the item that comes next.
class PlayTableDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayTableDelegate)

public:
    explicit PlayTableDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The animation's current frame, or a null pixmap without animation.
    QPixmap currentMoviePixmap() const;

    // Runs (the default) or pauses the animation. A running animation asks
    // for a repaint ten times a second, so its owner pauses it while nothing
    // that shows it can be seen; the frame stays where it stopped.
    void setAnimated(bool animated);
    bool isAnimated() const;

    // Column 2 of a marked row: icon, name, then the orange "playing insert"
    // tag and/or the grey "next" tag ("next insert" in the insert list, "next
    // song" in the playlist). The painter's font and pen are used for the name.
    void paintMarkedName(QPainter *painter, const QRect &cell, const QPixmap &icon, const QString &name,
        bool playingInsertTag, bool nextTag, bool insertList) const;

    // The width every tag text gets: the widest of the three in font.
    int tagWidth(const QFont &font) const;

signals:
    // A new animation frame: the playing row's column 0 needs a repaint.
    void movieNeedUpdate();

private:
    void paintTag(QPainter *painter, const QRect &rect, const QString &text, const QColor &outline,
        const QColor &textColour) const;

    QSharedPointer<QMovie> _movie;
    const QString _playingInsertText;
    const QString _nextInsertText;
    const QString _nextPlayText;
};
