#pragma once

#include "UI/widgets/framelesswidget.h"
#include "pushdispatcher.h"

#include <QDate>
#include <QEnableSharedFromThis>
#include <QPointer>
#include <QSharedPointer>
#include <atomic>
#include <memory>

class GetTaskTimeList;
class MainWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QVBoxLayout;
class QueryTonValeTaskInfoNew;
class Querytonvaleconfig;
class TaskDocumentParser;

// The player's top-level window and its central controller. It hosts the
// main window, owns the platform queries for tasks and configuration, decides
// which task document format is in force and keeps the last good document in
// a cache file, acts on the messages the platform pushes, hands pushed insert
// material to the play controller, reports the play status every 20 seconds,
// asks for the next day's tasks shortly before midnight and hands a
// self-update over to the updater.
//
// GUI thread only: the platform queries deliver their results here queued,
// and the push channels' messages arrive queued too, one at a time.
class Tonvale final : public TonvaleUI::FrameLessWidget, public QEnableSharedFromThis<Tonvale>
{
    Q_OBJECT
    Q_DISABLE_COPY(Tonvale)

public:
    // Created on first use, lives until the process ends.
    static QSharedPointer<Tonvale> instance();
    ~Tonvale() override;

    // The task document parsers; see TaskDocumentParser.
    bool parsePlayTask(const QString &taskJson);
    int parseNewPlayTask(const QString &taskJson);

    // Empties the music folder when a clear is pending (and clears the flag).
    void clearCache();
    // Deletes both cached task documents.
    void clearOfflineTask();
    // Stages the updater and starts it with the installer's address.
    void UpdateVersion(const QString url);

    // The status tick asks for tomorrow's tasks from 23:55:00 to 23:59:59.
    static bool rolloverDue(const QDateTime &now);
    // The status tick's date check at Clock::now(): logs the time and, in
    // the rollover window, the decision; returns tomorrow's date when it is
    // to be asked for (a query object exists and the document in force is
    // today's), else a null date.
    static QDate rolloverQueryDate(bool haveQuery, const QDate &currentDate);

    // How often the play status is sent and the date checked (20000 ms);
    // tests shorten it.
    static constexpr int kStatusIntervalMs = 20000;

public slots:
    // A message from a second program instance ({"message":"show"}).
    void handleMessage(const QString &msg);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;
    void closeEvent(QCloseEvent *event) override;

private:
    explicit Tonvale(QWidget *parent = nullptr);

    void initUi();
    void initTray();
    void initNewCheckPermission();
    void initCheckPermission();
    void initWebSocket();
    void initParser();
    void wirePlayback();

    // Results of the new-flow query.
    void onNoRegister();
    void onRegister(const QString &taskJson);
    void onRegisterErr();
    // Results of the legacy query.
    void onLegacyRegister(const QString &taskJson);
    void onLegacyRegisterErr();

    // Everything a task document arriving needs besides its parsing.
    void registered();
    // Asks again for the tasks at once (register-page button, binding).
    void restoreTasks();
    void switchToLegacyFlow();
    void returnToNewFlow();
    void onInsertResource(int id, const QString &name);
    void statusTick();
    void restoreOfflineTasks(const QString &path);
    void exitFromTray();

    QVBoxLayout *_layout = nullptr;
    MainWindow *_mainWindow = nullptr;
    int _dragX = -1;
    int _dragY = -1;
    QSharedPointer<QTimer> statusTimer;
    QSharedPointer<QueryTonValeTaskInfoNew> _pQueryTaskInfo;
    QSharedPointer<Querytonvaleconfig> _pQueryConfig;
    QSharedPointer<GetTaskTimeList> _pGetTaskTimeList;
    QSharedPointer<QSystemTrayIcon> _trayIcon;
    QSharedPointer<QMenu> _trayMenu;
    QSharedPointer<QAction> _exitAction;
    // The parser keeps newTaskInForce and _currentDate (the date of the new
    // document in force, null while the legacy flow is in use).
    TaskDocumentParser *_parser = nullptr;
    std::unique_ptr<PushDispatcher> _dispatcher;
    // The cached document is restored once per run in the new flow.
    bool _offlineRestored = false;
};
