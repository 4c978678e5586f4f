#include "playersegment.h"

#include <cstring>

namespace {
std::unique_ptr<QSharedMemory> segmentOf(const QString &nativeKey)
{
    auto segment = std::make_unique<QSharedMemory>();
    segment->setNativeKey(nativeKey);
    return segment;
}
} // namespace

bool PlayerSegment::open(const QString &nativeKey)
{
    _segment = segmentOf(nativeKey);
    if (_segment->attach(QSharedMemory::ReadWrite)) {
        if (_segment->size() >= kSize)
            return true;
        // An older launcher's: the last one to let go removes it, and then
        // this launcher makes it with the layout. Should a player still hold
        // it, the attach below keeps the old one.
        _segment->detach();
    }
    _segment = segmentOf(nativeKey);
    if (_segment->create(kSize, QSharedMemory::ReadWrite)) {
        auto *fields = static_cast<Layout *>(_segment->data());
        std::memset(static_cast<void *>(fields), 0, size_t(kSize));
        fields->size.store(std::uint32_t(kSize), std::memory_order_relaxed);
        fields->magic.store(kMagic, std::memory_order_release);
        return true;
    }
    _segment = segmentOf(nativeKey);
    return _segment->attach(QSharedMemory::ReadWrite);
}

void PlayerSegment::close()
{
    if (_segment)
        _segment->detach();
}

PlayerSegment::Layout *PlayerSegment::layout() const
{
    if (!isOpen() || _segment->size() < kSize)
        return nullptr;
    auto *fields = static_cast<Layout *>(const_cast<void *>(_segment->constData()));
    return fields->magic.load(std::memory_order_acquire) == kMagic ? fields : nullptr;
}

bool PlayerSegment::hasLayout() const
{
    return layout() != nullptr;
}

PlayerSegment::State PlayerSegment::read() const
{
    State state;
    const Layout *fields = layout();
    if (!fields)
        return state;
    state.pid = fields->pid.load(std::memory_order_acquire);
    state.beats = fields->beats.load(std::memory_order_acquire);
    state.healthy = fields->healthy.load(std::memory_order_acquire) != 0;
    char text[sizeof fields->version + 1] = {};
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t word = fields->version[i].load(std::memory_order_relaxed);
        std::memcpy(text + i * 8, &word, 8);
    }
    state.version = QString::fromUtf8(text);
    // The player claims the segment by clearing the pid first: a pid that
    // changed while the rest was read belongs to another player.
    if (fields->pid.load(std::memory_order_acquire) != state.pid)
        state = State();
    return state;
}
