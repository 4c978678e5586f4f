/*
 * Holds the measurements in a table in memory and turns it into one JSON document and back.
 * Loading is all or nothing: the entries gather in a table of their own, which replaces the
 * current one only after each has passed its checks, and one bad entry puts the whole record
 * aside. Storing a measurement changes memory only, so it is lost at exit unless a save follows.
 * Loading empties the table first and so belongs before the first measurement is put in.
 */
#include "loudnessstore.h"

#include "Util/durablefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// load() accepts this number only, so changing it sets existing records aside and has the files
// measured again.
constexpr int kFormat = 1;
// A record bigger than this is no record of ours (about 150 bytes a file).
constexpr qint64 kMaxBytes = 64 * 1024 * 1024;

// JSON has no infinity: silence is written as null.
QJsonValue levelValue(double value)
{
    // NaN also becomes null, and readLevel() turns null into minus infinity.
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

bool readLevel(const QJsonValue &value, double &out)
{
    // A missing key gives an undefined value, not null, so it fails the test below instead of
    // passing for silence.
    if (value.isNull()) {
        out = -HUGE_VAL;
        return true;
    }
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return false;
    out = value.toDouble();
    return true;
}

bool readCount(const QJsonValue &value, qint64 &out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The negated comparison also refuses NaN. The upper bound lies just under 2^53 (about
    // 9.007e15), so an accepted whole number is exact as a double; 4096.5 is refused because its
    // floor is 4096.
    if (!(number >= 0) || number > 9.0e15 || std::floor(number) != number)
        return false;
    out = static_cast<qint64>(number);
    return true;
}

} // namespace

LoudnessStore::LoudnessStore(const QString &path)
    : _path(path)
{
}

void LoudnessStore::load()
{
    _levels.clear();
    // A write a power cut stopped leaves only its temporary file.
    DurableFile::removeLeftovers(QFileInfo(_path).absolutePath(), QFileInfo(_path).fileName());
    // exists() follows links and is false for one that leads nowhere; the second test keeps such a
    // link from passing for a missing record.
    if (!QFileInfo::exists(_path) && !QFileInfo(_path).isSymLink())
        return;
    // Never through a link another account put under the name.
    bool found = false;
    // Asking for one byte over the limit lets the size check tell a record of exactly kMaxBytes
    // from a larger one.
    const QByteArray bytes = DurableFile::read(_path, &found, kMaxBytes + 1);
    if (!found) {
        qWarning().noquote() << "loudness record cannot be read, files are measured again:" << _path;
        return;
    }
    if (bytes.size() > kMaxBytes) {
        setAside(QStringLiteral("too large"));
        return;
    }
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        setAside(parseError.errorString());
        return;
    }
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toInt() != kFormat || !root.value(QStringLiteral("files")).isArray()) {
        setAside(QStringLiteral("not a loudness record"));
        return;
    }
    QHash<int, SongLevel> levels;
    for (const QJsonValue &entry : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject object = entry.toObject();
        SongLevel level;
        qint64 id = 0;
        const QJsonValue idValue = object.value(QStringLiteral("id"));
        // The range of the id is checked here so that the casts below cannot overflow. audibleEnd
        // is compared last, once both counts are filled in: 1001 of 1000 frames is refused.
        const bool valid = entry.isObject() && idValue.isDouble()
            && std::floor(idValue.toDouble()) == idValue.toDouble() && std::fabs(idValue.toDouble()) <= 2147483647.0
            && readCount(object.value(QStringLiteral("size")), level.size)
            && readLevel(object.value(QStringLiteral("loudness")), level.loudness)
            && readLevel(object.value(QStringLiteral("truePeak")), level.truePeak)
            && readCount(object.value(QStringLiteral("frames")), level.frames)
            && readCount(object.value(QStringLiteral("audibleEnd")), level.audibleEnd)
            && level.audibleEnd <= level.frames;
        if (!valid) {
            setAside(QStringLiteral("an entry is damaged"));
            return;
        }
        id = static_cast<qint64>(idValue.toDouble());
        // If an id occurs twice, the later entry wins.
        levels.insert(static_cast<int>(id), level);
    }
    _levels = levels;
}

void LoudnessStore::setAside(const QString &why)
{
    const QString aside = _path + QStringLiteral(".corrupt");
    // If the record cannot be moved it is deleted, so that the next load does not stumble over it
    // again.
    if (!DurableFile::moveAside(_path, aside))
        DurableFile::remove(_path);
    qWarning().noquote() << "loudness record is corrupt (" + why + "), set aside as" << aside
                         << ", files are measured again";
    _levels.clear();
}

bool LoudnessStore::save() const
{
    QJsonArray files;
    for (auto it = _levels.constBegin(); it != _levels.constEnd(); ++it) {
        const SongLevel &level = it.value();
        files.append(QJsonObject { { QStringLiteral("id"), it.key() },
            { QStringLiteral("size"), static_cast<double>(level.size) },
            { QStringLiteral("loudness"), levelValue(level.loudness) },
            { QStringLiteral("truePeak"), levelValue(level.truePeak) },
            { QStringLiteral("frames"), static_cast<double>(level.frames) },
            { QStringLiteral("audibleEnd"), static_cast<double>(level.audibleEnd) } });
    }
    const QByteArray bytes
        = QJsonDocument(QJsonObject { { QStringLiteral("format"), kFormat }, { QStringLiteral("files"), files } })
              .toJson(QJsonDocument::Compact);
    QString error;
    // The folder must exist before the write. A failure leaves the table as it was, so a later
    // save can try again.
    if (!DurableFile::makeFolder(QFileInfo(_path).absolutePath()) || !DurableFile::write(_path, bytes, &error)) {
        qWarning().noquote() << "loudness record cannot be written:" << _path << error;
        return false;
    }
    return true;
}

bool LoudnessStore::find(int id, qint64 size, SongLevel &level) const
{
    const auto it = _levels.constFind(id);
    // An entry of 5000 bytes does not answer for a file of 5001; it stays until put() replaces it,
    // and level is left untouched.
    if (it == _levels.constEnd() || it->size != size)
        return false;
    level = *it;
    return true;
}

void LoudnessStore::put(int id, const SongLevel &level)
{
    _levels.insert(id, level);
}
