#pragma once

#include <QSharedMemory>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The launcher's segment "TonvaleLauncher" in the run-time folder. Its
// existence tells a player that a launcher runs; the player writes into it
// who it is, a heartbeat its GUI thread refreshes every few seconds, whether
// it has started well (register page, a song, or the task document on disk
// in force) and its version. The player keeps its own copy of this layout
// (the programs share no code); both must stay byte for byte the same. Every
// field is a lock-free atomic, so neither side takes a lock.
class PlayerSegment final
{
    Q_DISABLE_COPY(PlayerSegment)

public:
    struct Layout
    {
        std::atomic<std::uint32_t> magic;
        std::atomic<std::uint32_t> size;
        std::atomic<std::int64_t> pid;
        std::atomic<std::uint64_t> beats;
        std::atomic<std::uint32_t> healthy;
        std::atomic<std::uint32_t> reserved;
        std::atomic<std::uint64_t> version[4];
    };
    static constexpr std::uint32_t kMagic = 0x48564c54; // "TLVH"
    static constexpr int kSize = int(sizeof(Layout));

    // What the player last wrote.
    struct State
    {
        qint64 pid = 0;
        quint64 beats = 0;
        bool healthy = false;
        QString version;
    };

    PlayerSegment() = default;

    // Attaches to the segment of nativeKey or makes it. A segment left by a
    // launcher of an older layout (1 byte) is made anew when nobody uses it
    // any more, else kept: a player on it cannot beat. A segment another
    // account made under the key (SegmentOwner::ours) is never used: the
    // next of kMaxKeys key files (candidateKey) is tried.
    bool open(const QString &nativeKey);
    // nativeKey itself, then nativeKey.1, nativeKey.2 ...: the keys the
    // launcher and the player walk in the same order.
    static QString candidateKey(const QString &nativeKey, int index);
    static constexpr int kMaxKeys = 64;
    bool isOpen() const { return _segment && _segment->isAttached(); }
    // Whether players can write the layout into it.
    bool hasLayout() const;
    int size() const { return _segment ? _segment->size() : 0; }
    State read() const;
    void close();

private:
    Layout *layout() const;
    bool openOne(const QString &nativeKey);

    // A QSharedMemory whose create failed cannot attach any more: each try
    // gets a fresh one.
    std::unique_ptr<QSharedMemory> _segment;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the segment's fields must be lock-free");
