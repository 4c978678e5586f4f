#include "playersegment.h"

#include "segmentowner.h"

#include <QDebug>
#include <QFile>

#include <cstring>
#include <string>

namespace {
std::unique_ptr<QSharedMemory> segmentOf(const QString &nativeKey)
{
    auto segment = std::make_unique<QSharedMemory>();
    segment->setNativeKey(nativeKey);
    return segment;
}
} // namespace

QString PlayerSegment::candidateKey(const QString &nativeKey, int index)
{
    return index == 0 ? nativeKey : nativeKey + QLatin1Char('.') + QString::number(index);
}

bool PlayerSegment::open(const QString &nativeKey)
{
    // Another account may have made a segment under a key first (the key is
    // guessable): such a one is never used, the next key file is tried. The
    // player walks the same keys and takes the first one of ours.
    for (int index = 0; index < kMaxKeys; ++index) {
        const QString key = candidateKey(nativeKey, index);
        if (!openOne(key))
            continue;
        std::string why;
        if (SegmentOwner::ours(QFile::encodeName(key).constData(), &why))
            return true;
        qWarning().noquote() << QStringLiteral("the launcher's segment %1 is not ours (%2): another key is used")
                                    .arg(key, QString::fromStdString(why));
        // Not detach(): the last one to let go of a segment removes it (and
        // its key file), and this is not ours to remove.
        SegmentOwner::letGo(_segment->data());
        _segment.reset();
    }
    _segment.reset();
    return false;
}

bool PlayerSegment::openOne(const QString &nativeKey)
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
