#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class DownloadPageUI;
}

class QAbstractItemModel;
class QLabel;

// The files waiting for download or being downloaded, one row each: name,
// received and total size, a thin progress bar and the speed (or "等待");
// below them, while any wait, how many play reports are still to be sent.
// Display only. GUI thread only.
class DownloadPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadPageUI)

public:
    // model: the download controller's download model (or one like it); it
    // must outlive the page.
    DownloadPageUI(QWidget *parent, QAbstractItemModel &model);
    ~DownloadPageUI() override;

    // The play reports waiting to be sent; the line shows only when some do.
    void setPendingReports(int count);
    QString pendingReportsText() const;

private:
    void setColumnWidths();

    QScopedPointer<Ui::DownloadPageUI> _ui;
    QLabel *_pendingReports = nullptr;
};
