#pragma once

#include <vector>

// Where a scheduled task was interrupted by an insert task, so that it can
// resume there.
struct TaskFrag
{
    int taskId = 0;
    // Playlist position to resume at.
    int index = 0;
    // Slot count to resume with.
    int count = 0;
    // The shuffled play order of the interrupted pass.
    std::vector<int> order;
};
