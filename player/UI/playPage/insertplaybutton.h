#pragma once

#include <QAbstractItemView>
#include <QPointer>
#include <QPushButton>

// The header of the play page's insert-play list. Open (checked) it states
// the insert-play rule and the list's title; closed it shows a one-row
// summary: the insert item playing or coming next.
class InsertPlayButton final : public QPushButton
{
    Q_OBJECT
    Q_DISABLE_COPY(InsertPlayButton)

public:
    explicit InsertPlayButton(QWidget *parent = nullptr);

    // Binds the button to the insert-play table.
    void setView(QAbstractItemView *view);
    // The row the closed button summarises, -1 for none.
    int summaryRow() const { return _summaryRow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void findSummaryRow(const QModelIndex &topLeft, const QModelIndex &bottomRight);

    QPointer<QAbstractItemView> _view;
    int _summaryRow = -1;
};
