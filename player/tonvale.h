#pragma once

#include <QSharedPointer>
#include <QWidget>

// The application controller and top-level window of the player.
class Tonvale final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(Tonvale)

public:
    // Created on first use, lives until the process ends.
    static QSharedPointer<Tonvale> instance();
    ~Tonvale() override;

public slots:
    // A message from a second program instance ({"message":"show"}).
    void handleMessage(const QString &msg);

private:
    explicit Tonvale(QWidget *parent = nullptr);
};
