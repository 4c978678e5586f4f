/*
 * Finds the launcher's shared memory segment and writes this player's pid, version, heartbeat and
 * health into it without a lock. attach() comes first, then claim(), then beat() and setHealthy(),
 * which write only while the segment still carries the pid that claim() stored. Access to the
 * fields goes through layout(), so without a usable segment these calls do nothing.
 */
#include "launchersegment.h"

#include "util.h"

#include "segmentowner.h"

#include <QDebug>
#include <QFile>

#include <cstring>
#include <string>

QString LauncherSegment::candidateKey(const QString &nativeKey, int index)
{
    return index == 0 ? nativeKey : nativeKey + QLatin1Char('.') + QString::number(index);
}

bool LauncherSegment::attach(const QString &nativeKey)
{
    // The launcher takes the first key whose segment is free or ours; the
    // first one missing ends the walk (no launcher went further).
    for (int index = 0; index < kMaxKeys; ++index) {
        const QString key = candidateKey(nativeKey, index);
        _segment = std::make_unique<QSharedMemory>();
        _segment->setNativeKey(key);
        if (!_segment->attach(QSharedMemory::ReadWrite)) {
            if (_segment->error() == QSharedMemory::NotFound)
                break;
            // Other errors, such as a refused access, mean that something exists under this key,
            // so the walk goes on to the next one.
            continue;
        }
        std::string why;
        if (LauncherSegmentOwner::ours(QFile::encodeName(key).constData(), &why))
            return true;
        qWarning().noquote() << QStringLiteral("the launcher's segment %1 is not ours (%2), not used")
                                    .arg(Util::logSafe(key), Util::logSafe(QString::fromStdString(why)));
        // Not detach(): that would remove another account's segment.
        LauncherSegmentOwner::letGo(_segment->data());
    }
    _segment.reset();
    return false;
}

LauncherSegment::Layout *LauncherSegment::layout() const
{
    // The size is checked before magic is read, since a smaller segment may end before the fields
    // do.
    if (!_segment || !_segment->isAttached() || _segment->size() < kSize)
        return nullptr;
    auto *fields = static_cast<Layout *>(const_cast<void *>(_segment->constData()));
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
    // At most 31 bytes are kept, so the last of the 32 stays zero: a version of 40 bytes is cut to
    // its first 31.
    const QByteArray utf8 = version.toUtf8().left(kMaxVersionBytes - 1);
    std::memcpy(text, utf8.constData(), size_t(utf8.size()));
    for (int i = 0; i < 4; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + i * 8, 8);
        fields->version[i].store(word, std::memory_order_relaxed);
    }
    // Stored last, with release order: a reader that loads this pid with acquire order also sees
    // the zeroed counters and the version.
    fields->pid.store(pid, std::memory_order_release);
}

void LauncherSegment::beat()
{
    Layout *fields = layout();
    // Before claim() _pid is 0, which would equal the 0 of an unclaimed segment; the extra test
    // keeps beats out of it.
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
    // The object stays, but layout() is null once detached, so later beats are ignored.
    if (_segment)
        _segment->detach();
}
