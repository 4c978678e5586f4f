/*
 * Paints a cell in layers: the base class's content, the stripe, then the marked name or the
 * animation frame on top. Marker roles read from the model decide which layers apply, so the
 * delegate keeps no row state of its own. One movie serves all rows; its updates go out as
 * movieNeedUpdate, and whoever shows the frame fetches it with currentMoviePixmap and repaints.
 * paintMarkedName is also called from outside paint() to draw the same name and tags in another
 * widget.
 */
#include "playtabledelegate.h"

#include "playtasktablemodel.h"

#include <QPainter>

namespace {
constexpr int TagHeight = 22;
constexpr int NameOffset = 24;
// Distance from the end of the name to the first tag.
constexpr int TagGap = 36;
} // namespace

PlayTableDelegate::PlayTableDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
    , _movie(QSharedPointer<QMovie>::create(QStringLiteral(":/Tonvale/res/movie.gif")))
    , _playingInsertText(tr("正在插播"))
    , _nextInsertText(tr("即将插播"))
    , _nextPlayText(tr("即将播放"))
{
    connect(_movie.data(), &QMovie::updated, this, &PlayTableDelegate::movieNeedUpdate);
    // Its eight frames loop all day: decoded once, not on every pass.
    _movie->setCacheMode(QMovie::CacheAll);
    // Starts at once; an owner that is not yet on screen has to pause it through setAnimated.
    _movie->start();
}

QPixmap PlayTableDelegate::currentMoviePixmap() const
{
    return _movie ? _movie->currentPixmap() : QPixmap();
}

void PlayTableDelegate::setAnimated(bool animated)
{
    if (_movie)
        _movie->setPaused(!animated);
}

bool PlayTableDelegate::isAnimated() const
{
    return _movie && _movie->state() == QMovie::Running;
}

// One common width lets paintMarkedName reserve room without knowing which texts will be drawn. It
// depends on the font, so a bold row gets wider tags.
int PlayTableDelegate::tagWidth(const QFont &font) const
{
    const QFontMetrics metrics(font);
    int width = 0;
    for (const QString &text : { _playingInsertText, _nextInsertText, _nextPlayText })
        width = qMax(width, metrics.horizontalAdvance(text));
    return width;
}

void PlayTableDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!index.isValid())
        return;
    const bool playing = index.data(PlayTaskTableModel::PlayingRole).toBool();
    const bool insert = index.data(PlayTaskTableModel::InsertRole).toBool();
    const bool next = index.data(PlayTaskTableModel::NextRole).toBool();

    // The option is const, so the changes for the playing row go into a copy.
    QStyleOptionViewItem opt(option);
    if (playing) {
        opt.font.setWeight(75);
        opt.palette.setColor(QPalette::Text, Qt::black);
        opt.palette.setColor(QPalette::HighlightedText, Qt::black);
    }
    // The rows only follow the player; a selection is never shown.
    opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);

    // The base class would draw the name across the full cell, with no room for tags, so these
    // cells are left to paintMarkedName alone.
    const bool markedName = index.column() == 2 && (playing || next);
    if (!markedName)
        QStyledItemDelegate::paint(painter, opt, index);

    // Rows count from 0, so the second, fourth and so on are striped. The nearly transparent black
    // lies over the base content but under a marked name.
    if (index.row() % 2 == 1)
        painter->fillRect(option.rect, QColor(0, 0, 0, 7));

    if (markedName) {
        // The view uses one painter for many cells, so the font and pen must not leak into the
        // next one.
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(QPalette::Text));
        // In the playlist InsertRole is false, so its playing row gets no orange tag, while its
        // next row is tagged with the song wording.
        paintMarkedName(painter, option.rect, index.data(Qt::DecorationRole).value<QPixmap>(),
            index.data(Qt::DisplayRole).toString(), playing && insert, next, insert);
        painter->restore();
    }

    if (index.column() == 0 && playing) {
        const QPixmap frame = currentMoviePixmap();
        if (!frame.isNull()) {
            const QRect target(QPoint(0, 0), frame.size());
            painter->drawPixmap(target.translated(option.rect.center() - target.center()), frame);
        }
    }
}

void PlayTableDelegate::paintMarkedName(QPainter *painter, const QRect &cell, const QPixmap &icon, const QString &name,
    bool playingInsertTag, bool nextTag, bool insertList) const
{
    const QFont tagFont = painter->font();
    const int tag = tagWidth(tagFont);
    const int tags = (playingInsertTag ? 1 : 0) + (nextTag ? 1 : 0);
    // Each tag takes its width plus 28 pixels; the gap between name and first
    // tag needs 24 more, so that a long name never pushes a tag out of the
    // cell (over the duration column).
    const int reserved = tags > 0 ? tags * (tag + 28) + 24 : 0;
    const QRect area = cell.adjusted(4, 0, -reserved, 0);

    if (!icon.isNull()) {
        // The pixmap's size is in device pixels; dividing by its ratio gives the logical size the
        // painter works in, so a 32 pixel icon at ratio 2 is drawn 16 wide.
        const QSize size = icon.size() / icon.devicePixelRatioF();
        painter->drawPixmap(QRect(QPoint(area.left(), area.top() + (area.height() - size.height()) / 2), size), icon);
    }

    const QRect nameRect = area.adjusted(NameOffset, 0, 0, 0);
    // A cell too narrow for its tags would give a negative width, which is clamped to 0.
    const QString shown = painter->fontMetrics().elidedText(name, Qt::ElideRight, qMax(0, nameRect.width()));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shown);
    // Measured on the elided text, so the tags follow what is visible and not the full name.
    const int nameEnd = nameRect.left() + painter->fontMetrics().horizontalAdvance(shown);

    const int tagTop = cell.top() + (cell.height() - TagHeight) / 2;
    if (playingInsertTag) {
        paintTag(painter, QRect(nameEnd + TagGap, tagTop, tag + 16, TagHeight), _playingInsertText, QColor(255, 153, 0),
            QColor(255, 153, 0));
    }
    if (nextTag) {
        // With a text width of 48 the orange tag spans 36 to 100 pixels past the name. The second
        // starts at 112, leaving a gap of 12, and ends at 176, exactly the width reserved above.
        const int x = playingInsertTag ? nameEnd + tag + 64 : nameEnd + TagGap;
        paintTag(painter, QRect(x, tagTop, tag + 16, TagHeight), insertList ? _nextInsertText : _nextPlayText,
            QColor(229, 229, 229), QColor(0x33, 0x33, 0x33));
    }
}

void PlayTableDelegate::paintTag(
    QPainter *painter, const QRect &rect, const QString &text, const QColor &outline, const QColor &textColour) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(outline);
    // The half pixel inset centres the one pixel outline on pixels inside rect, which keeps it
    // sharp and uncut.
    painter->drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter->setPen(textColour);
    painter->drawText(rect, Qt::AlignCenter, text);
    painter->restore();
}
