#pragma once

#include "UI/widgets/framelesswidget.h"

#include <QEnableSharedFromThis>
#include <QSharedPointer>

class Application;
class MainWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;

// The player's top-level window: hosts the main window, the tray icon and its
// menu, drags by the top strip and hides on close. It only shows what the
// application's services report and forwards what staff do; the task flow
// itself lives in TaskFlow, owned by Application. GUI thread only.
class Tonvale final : public TonvaleUI::FrameLessWidget, public QEnableSharedFromThis<Tonvale>
{
    Q_OBJECT
    Q_DISABLE_COPY(Tonvale)

public:
    // The window of the given services. Construct after the services,
    // destroy before them.
    static QSharedPointer<Tonvale> create(Application &app);
    ~Tonvale() override;

    // The tray menu's exit action (ends the program with code 0).
    QAction *exitAction() const { return _exitAction.data(); }

public slots:
    // A message from a second program instance ({"message":"show"}).
    void handleMessage(const QString &msg);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;
    void closeEvent(QCloseEvent *event) override;

private:
    explicit Tonvale(Application &app, QWidget *parent = nullptr);

    void initUi();
    void initTray();
    void wireServices();
    void exitFromTray();

    Application &_app;
    QVBoxLayout *_layout = nullptr;
    MainWindow *_mainWindow = nullptr;
    int _dragX = -1;
    int _dragY = -1;
    QSharedPointer<QSystemTrayIcon> _trayIcon;
    QSharedPointer<QMenu> _trayMenu;
    QSharedPointer<QAction> _exitAction;
};
