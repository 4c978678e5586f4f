#pragma once

// Switches that let the end-to-end tests run the real program quickly. They
// are read from the environment, and only when TONVALE_TEST_HOOKS is "1";
// otherwise every value is the program's own and nothing here acts.
//   TONVALE_TEST_WAIT_SCALE      factor for the platform queries' waits
//   TONVALE_TEST_STATUS_TICK_MS  the status tick's period
// With the switch on, the single-instance channel also accepts
// {"message":"tray-exit"}, which triggers the tray menu's exit action.
class TestHooks final
{
public:
    TestHooks() = delete;

    static bool enabled();
    // Applies the switches that act on their own (the wait scale).
    static void apply();
    static int statusIntervalMs(int programValue);
};
