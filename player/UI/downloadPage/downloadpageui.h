#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class DownloadPageUI;
}

class QAbstractItemModel;

// The files waiting for download or being downloaded, one row each: name,
// received and total size, a thin progress bar and the speed (or "等待").
// Display only. GUI thread only.
class DownloadPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(DownloadPageUI)

public:
    // model defaults to the download controller's download model.
    explicit DownloadPageUI(QWidget *parent = nullptr, QAbstractItemModel *model = nullptr);
    ~DownloadPageUI() override;

private:
    void setColumnWidths();

    QScopedPointer<Ui::DownloadPageUI> _ui;
};
