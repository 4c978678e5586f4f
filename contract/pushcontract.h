#pragma once

// The message types of the device gateway's channels, in one place: the
// player's dispatcher reads them and the demo platform sends them. Names only,
// no code (the programs still share no code). On the wire a type is the
// decimal text of its number in "msgType", e.g. {"msg":"...","msgType":"8221"}.
namespace PushContract {

// Pushed on the push channel of a bound device.
// A legacy task document ("msg" is its text); both types carry the same.
constexpr int kLegacyDocument = 8220;
constexpr int kLegacyDocumentToo = 8224;
// A task withdrawn: {"taskId": decimal text}.
constexpr int kRemoveTask = 8221;
// The music folder is emptied at the next start ("msg" unread).
constexpr int kClearCache = 8226;
// An update offered: {"url", "version"}.
constexpr int kUpdate = 8227;
// A new-format day document ("msg" is its text).
constexpr int kDayDocument = 9001;
// An announcement to play now: {"msgUrl", "taskName"?}.
constexpr int kInsertResource = 9002;
// An insert task: one task element of the new format.
constexpr int kInsertTask = 9004;

// Pushed on the binding channel of a device not yet bound: the device was bound.
constexpr int kBound = 8228;

// Sent by the player on the push channel: its play status ("msg" an object).
constexpr int kPlayStatus = 6;
// The keep-alive both channels send every tick, {"msg":"ping","msgType":"ok"}.
constexpr char kPingMsg[] = "ping";
constexpr char kPingType[] = "ok";

} // namespace PushContract
