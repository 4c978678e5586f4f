#pragma once

#include "playermain.h"

class QString;
class QWidget;

// The controls of the player's test build (Tonvale_test), which the
// end-to-end tests run instead of the program. The program carries none of
// this. Read from the environment:
//   TONVALE_TEST_WAIT_SCALE      factor for the platform queries' waits and
//                                the spacing of the week-ahead requests
//   TONVALE_TEST_STATUS_TICK_MS  the status tick's period
//   TONVALE_TEST_CHANNEL_TICK_MS the push and binding channels' tick (pings,
//                                reconnection)
//   TONVALE_TEST_OUTBOX_KILL_FILE while this file exists, the player removes
//                                it and kills itself (SIGKILL) between
//                                writing a play report and renaming it into
//                                place
// The single-instance channel also accepts {"message":"tray-exit"}, which
// triggers the tray menu's exit action, and
// {"message":"unbind","user":...,"password":...}, which unbinds the device
// through the settings page's dialog (unbindThroughDialog).
class TestHooks final
{
public:
    TestHooks() = delete;

    // The start-up additions of the test build.
    static PlayerExtensions extensions();
    // Does what staff do, on the real widgets: shows the settings page,
    // clicks its unbind row (or stays in the dialog already open), types the
    // account and password into the dialog and clicks its confirm button.
    // Returns at once; the work runs from the event loop, because the row
    // runs the dialog's local event loop until the dialog is cancelled.
    static void unbindThroughDialog(QWidget *window, const QString &user, const QString &password);
};
