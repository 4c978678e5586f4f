#pragma once

#include "PlayContorller/playcontorller.h"
#include "Util/postto.h"

#include <future>

// One tick of the controller's loop, run on its play thread as the tick
// timer would; returns when it is done. The tick never waits for the calling
// (GUI) thread: what it hands over to the view is queued there.
inline void tickOnPlayThread(PlayContorller &controller)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    PlayContorller *c = &controller;
    postTo(c, [c, &done] {
        c->timeOut();
        done.set_value();
    });
    finished.wait();
}
