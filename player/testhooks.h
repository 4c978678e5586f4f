#pragma once

// Switches that let the end-to-end tests run the real program quickly. They
// are read from the environment, and only when TONVALE_TEST_HOOKS is "1";
// otherwise every value is the program's own and nothing here acts.
//   TONVALE_TEST_WAIT_SCALE      factor for the platform queries' waits
//   TONVALE_TEST_STATUS_TICK_MS  the status tick's period
// With the switch on, the single-instance channel also accepts
// {"message":"tray-exit"}, which triggers the tray menu's exit action, and
// {"message":"unbind","user":...,"password":...}, which unbinds the device
// through the settings page's dialog (unbindThroughDialog).
class QString;
class QWidget;

class TestHooks final
{
public:
    TestHooks() = delete;

    static bool enabled();
    // Applies the switches that act on their own (the wait scale).
    static void apply();
    static int statusIntervalMs(int programValue);
    // Does what staff do, on the real widgets: shows the settings page,
    // clicks its unbind row (or stays in the dialog already open), types the
    // account and password into the dialog and clicks its confirm button.
    // Returns at once; the work runs from the event loop, because the row
    // runs the dialog's local event loop until the dialog is cancelled.
    static void unbindThroughDialog(QWidget *window, const QString &user, const QString &password);
};
