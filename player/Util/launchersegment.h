#pragma once

#include <QSharedMemory>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

// The player's side of the launcher's segment "TonvaleLauncher": the launcher
// makes it (its existence says that a launcher runs) and reads what the
// player writes there: which player it is, that its GUI thread still turns
// (a heartbeat counter), whether it has started well, and its version.
//
// The launcher keeps its own copy of this layout (the programs share no
// code); both must stay byte for byte the same. Every field is a lock-free
// atomic, so the two processes need no lock around it. A segment smaller
// than the layout (made by an older launcher) is not written at all: the
// player then simply does not beat.
class LauncherSegment final
{
    Q_DISABLE_COPY(LauncherSegment)

public:
    struct Layout
    {
        // kMagic once the launcher has made the segment with this layout.
        std::atomic<std::uint32_t> magic;
        std::atomic<std::uint32_t> size;
        // The player that writes here; 0 before one has.
        std::atomic<std::int64_t> pid;
        // Counts up at every beat; the launcher watches it change.
        std::atomic<std::uint64_t> beats;
        // 1 once the player has started well (register page shown, a song
        // plays, or the task document on disk is in force).
        std::atomic<std::uint32_t> healthy;
        std::atomic<std::uint32_t> reserved;
        // The player's version, UTF-8, zero-padded, in four words.
        std::atomic<std::uint64_t> version[4];
    };
    static constexpr std::uint32_t kMagic = 0x48564c54; // "TLVH"
    static constexpr int kSize = int(sizeof(Layout));
    static constexpr int kMaxVersionBytes = int(sizeof(Layout::version));

    LauncherSegment() = default;

    // Attaches to the segment with this native key; false when there is none.
    // A segment another account made under the key is never used
    // (LauncherSegmentOwner::ours): the launcher then went on to the next
    // key (candidateKey), and so does the player.
    bool attach(const QString &nativeKey);
    // nativeKey, then nativeKey.1, nativeKey.2 ... (the launcher's order).
    static QString candidateKey(const QString &nativeKey, int index);
    static constexpr int kMaxKeys = 64;
    // Whether the segment can take the layout.
    bool canBeat() const;
    // Claims the segment for this player: its pid and version, no beat yet,
    // not healthy.
    void claim(qint64 pid, const QString &version);
    // One heartbeat; ignored when another player has claimed the segment
    // since.
    void beat();
    void setHealthy();
    void detach();

private:
    Layout *layout() const;

    // A fresh one per key tried: a QSharedMemory that failed keeps its error.
    std::unique_ptr<QSharedMemory> _segment;
    qint64 _pid = 0;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the segment's fields must be lock-free");
