#pragma once

#include "App/application.h"

#include <functional>

class SingleApplication;
class Tonvale;

// What a build of the player may add to the start-up. The program adds
// nothing; the test build of the player adds its controls here.
struct PlayerExtensions
{
    // Adjusts the services' options before they are made.
    std::function<void(Application::Options &options)> adjustOptions;
    // Called once the window exists, before the event loop runs.
    std::function<void(SingleApplication &app, Tonvale &window)> attach;
};

// The player's start-up, event loop and orderly end; returns the exit code.
int runPlayer(int argc, char *argv[], const PlayerExtensions &extensions);

// Exit codes the launcher tells apart: 0 ends it, -1 (and any other) makes it
// start the player again.
// Another player of this program folder runs for this account and was asked
// to show its window.
constexpr int kExitAnotherInstance = 3;
// No private run-time folder: the single-instance check cannot be trusted.
constexpr int kExitNoRuntimeFolder = 4;
// The program file was replaced (an update is in place): the launcher starts
// the player again at once, into the new version.
constexpr int kExitProgramReplaced = 10;
