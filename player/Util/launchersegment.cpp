/*
 * Reports this process's pid, version, beats and health through a shared-memory segment it
 * attaches to but does not create. attach comes first, then claim; beat and setHealthy write only
 * while the segment still holds the claimed pid, so a player displaced by a later claim stays
 * silent. They all reach the fields through layout, whose null result turns them into no-ops.
 */
#include "launchersegment.h"

#include <cstring>

bool LauncherSegment::attach(const QString &nativeKey)
{
    _segment.setNativeKey(nativeKey);
    return _segment.attach(QSharedMemory::ReadWrite);
}

LauncherSegment::Layout *LauncherSegment::layout() const
{
    // The size is checked before the magic is read, since a smaller segment may not hold all the
    // fields.
    if (!_segment.isAttached() || _segment.size() < kSize)
        return nullptr;
    auto *fields = static_cast<Layout *>(const_cast<void *>(_segment.constData()));
    return fields->magic.load(std::memory_order_acquire) == kMagic ? fields : nullptr;
}

bool LauncherSegment::canBeat() const
{
    return layout() != nullptr;
}

void LauncherSegment::claim(qint64 pid, const QString &version)
{
    _pid = pid;
    Layout *fields = layout();
    if (!fields)
        return;
    // Invalidate first, so that the launcher never takes another player's
    // beats or health for this one's.
    fields->pid.store(0, std::memory_order_release);
    fields->beats.store(0, std::memory_order_relaxed);
    fields->healthy.store(0, std::memory_order_relaxed);
    char text[kMaxVersionBytes] = {};
    // One byte less than the buffer, so that the text stays zero-terminated.
    const QByteArray utf8 = version.toUtf8().left(kMaxVersionBytes - 1);
    std::memcpy(text, utf8.constData(), size_t(utf8.size()));
    // The version travels as four atomic 8-byte words: word 1, for example, carries bytes 8 to 15.
    for (int i = 0; i < 4; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + i * 8, 8);
        fields->version[i].store(word, std::memory_order_relaxed);
    }
    // Stored last and with release order, so that a reader that acquires this pid also sees the
    // reset counters and the version.
    fields->pid.store(pid, std::memory_order_release);
}

void LauncherSegment::beat()
{
    Layout *fields = layout();
    if (fields && _pid != 0 && fields->pid.load(std::memory_order_acquire) == _pid)
        fields->beats.fetch_add(1, std::memory_order_release);
}

void LauncherSegment::setHealthy()
{
    Layout *fields = layout();
    if (fields && _pid != 0 && fields->pid.load(std::memory_order_acquire) == _pid)
        fields->healthy.store(1, std::memory_order_release);
}

void LauncherSegment::detach()
{
    _segment.detach();
}
