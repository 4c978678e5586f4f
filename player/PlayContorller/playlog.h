#pragma once

// Log lines of the play loop that the end-to-end tests and the store's
// support staff look for: the texts are kept as they are.
namespace PlayLog {

// The task that plays now: followed by its name, id and song count.
constexpr char kChangePlayerTask[] = "channge PlayerTask:";
// A song starts: followed by its name, id and task id.
constexpr char kCurrentPlay[] = "current play : ";
// No task applies now (a gap in the schedule): said once when it starts.
constexpr char kNoTaskApplies[] = "当前时段没有匹配任务";
// ... and when it ends: %1 seconds, %2 play ticks without a task.
constexpr char kTaskAppliesAgain[] = "a task applies again after %1 s (%2 ticks)";
// The task has no whole song file yet: said when the wait starts, then hourly.
constexpr char kWaitingForFiles[] = "no song file of the task is complete, waiting";
// A song whose file is not whole yet: followed by its name, id and task id.
constexpr char kPassedOver[] = "song file not complete, passed over:";

} // namespace PlayLog
