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

// The exit codes the launcher tells apart are LauncherContract's
// (launchercontract.h).
