#include "playreportoutbox.h"

#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/durablefile.h"
#include "Util/postto.h"
#include "sendmsgcallback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

using nlohmann::json;

namespace {

// Local time with milliseconds and no offset: the push time as the play
// loop saw it, read back as local time.
const Qt::DateFormat kTimeFormat = Qt::ISODateWithMs;

// The keys and types must match fromJson(), or stored reports are set aside as damaged at the next
// start.
QByteArray toJson(const PlayReportEntry &entry)
{
    json object = json::object();
    object["seq"] = entry.seq;
    object["pushTime"] = entry.pushTime.toString(kTimeFormat).toStdString();
    object["errorResult"] = entry.errorResult.toStdString();
    object["resultCode"] = entry.resultCode.toStdString();
    object["storeCode"] = entry.storeCode;
    object["serialNumber"] = entry.serialNumber.toStdString();
    return QByteArray::fromStdString(object.dump());
}

// A complete entry with the sequence number its file is named by, or
// nothing.
std::optional<PlayReportEntry> fromJson(const QByteArray &data, qint64 seq)
{
    // A parse error, a missing key and a wrong type all throw json::exception, so a truncated file
    // yields nothing rather than a half-filled entry.
    try {
        const json object = json::parse(data.toStdString());
        PlayReportEntry entry;
        entry.seq = object.at("seq").get<qint64>();
        entry.pushTime
            = QDateTime::fromString(QString::fromStdString(object.at("pushTime").get<std::string>()), kTimeFormat);
        entry.errorResult = QString::fromStdString(object.at("errorResult").get<std::string>());
        entry.resultCode = QString::fromStdString(object.at("resultCode").get<std::string>());
        entry.storeCode = object.at("storeCode").get<qint64>();
        entry.serialNumber = QString::fromStdString(object.at("serialNumber").get<std::string>());
        // A file named 000000000007.json that holds seq 8 is refused, since its removal would
        // later go to the wrong name. An invalid time is refused because the age bound could not
        // judge it.
        if (entry.seq != seq || !entry.pushTime.isValid())
            return std::nullopt;
        return entry;
    } catch (const json::exception &) {
        return std::nullopt;
    }
}

// Renames path to aside, replacing a file there (another account's folder
// there goes aside itself, never emptied by name).
bool setAside(const QString &path, const QString &aside)
{
    return DurableFile::moveAside(path, aside);
}

} // namespace

PlayReportOutbox::PlayReportOutbox(Settings &settings, NetworkThread &network, const QString &folder, Options options)
    : _settings(settings)
    , _network(network)
    , _folder(QDir::cleanPath(folder))
    , _options(options)
{
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &PlayReportOutbox::sendNext);
    std::lock_guard<std::mutex> lock(_mutex);
    load();
    applyBounds();
    // Set without a signal, so the owner reads the starting number from pendingCount(). Loaded
    // reports are not sent from here; they wait for deliver() or the next add().
    _announcedCount = static_cast<int>(_entries.size());
}

PlayReportOutbox::PlayReportOutbox(Settings &settings, NetworkThread &network, const QString &folder)
    : PlayReportOutbox(settings, network, folder, Options())
{
}

PlayReportOutbox::~PlayReportOutbox()
{
    // A report still in progress keeps its file, so the next start loads it and sends it again.
    delete _inFlight;
}

void PlayReportOutbox::load()
{
    const QFileInfo info(_folder);
    if ((info.exists() || info.isSymLink()) && !info.isDir()) {
        const QString aside = _folder + QStringLiteral(".corrupt");
        if (setAside(_folder, aside)) {
            qWarning().noquote() << QStringLiteral(
                "play report outbox folder %1 is not a folder, set aside as %2, a new folder is used")
                                        .arg(_folder, aside);
        } else {
            qWarning().noquote()
                << QStringLiteral("play report outbox folder %1 is not a folder and cannot be set aside").arg(_folder);
        }
    }
    // Never a link another account put there: that goes aside (logged).
    if (!DurableFile::makeFolder(_folder)) {
        qWarning().noquote() << QStringLiteral(
            "play report outbox folder %1 cannot be created, reports are kept in memory only")
                                    .arg(_folder);
        _onDisk = false;
        return;
    }

    // Files set aside keep their number taken: a new report never replaces
    // one of them.
    static const QRegularExpression kName(QStringLiteral("^(\\d{1,18})\\.json(\\.corrupt)?$"));
    qint64 highest = 0;
    const QDir dir(_folder);
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &file : files) {
        const QString name = file.fileName();
        if (name.endsWith(QLatin1String(".tmp")) || name.contains(QLatin1String(".json.tmp."))) {
            // A write that never completed: the report was never accepted.
            DurableFile::remove(file.filePath());
            continue;
        }
        const QRegularExpressionMatch match = kName.match(name);
        if (!match.hasMatch())
            continue;
        const qint64 seq = match.captured(1).toLongLong();
        highest = std::max(highest, seq);
        if (!match.captured(2).isEmpty())
            continue;
        // Never through a link another account put under a report's name.
        bool found = false;
        const QByteArray bytes = DurableFile::read(file.filePath(), &found);
        if (!found)
            continue;
        std::optional<PlayReportEntry> entry = fromJson(bytes, seq);
        if (!entry) {
            // Only the last damaged report is kept for a look: a store PC
            // must not fill up with them. Its number stays taken.
            for (const QFileInfo &older : dir.entryInfoList({ QStringLiteral("*.json.corrupt") }, QDir::Files))
                DurableFile::remove(older.filePath());
            const QString aside = file.filePath() + QStringLiteral(".corrupt");
            setAside(file.filePath(), aside);
            qWarning().noquote() << QStringLiteral(
                "play report %1 is not a complete report, set aside as %2, it is not sent")
                                        .arg(file.filePath(), aside);
            continue;
        }
        _entries.emplace(seq, *entry);
    }
    _nextSeq = highest + 1;
}

QString PlayReportOutbox::fileName(qint64 seq) const
{
    // Padded to 12 digits, 42 becomes 000000000042.json, so that name order is number order. The
    // form must keep matching kName in load().
    return _folder + QStringLiteral("/%1.json").arg(seq, 12, 10, QLatin1Char('0'));
}

bool PlayReportOutbox::write(const PlayReportEntry &entry)
{
    // After a power cut the folder holds either the whole report or none.
    return DurableFile::write(fileName(entry.seq), toJson(entry), nullptr, _beforeRename);
}

void PlayReportOutbox::removeFile(qint64 seq)
{
    if (!_onDisk)
        return;
    DurableFile::remove(fileName(seq));
}

// Called with _mutex held. It may drop the report that is being sent, which onFinished() allows
// for.
void PlayReportOutbox::applyBounds()
{
    const QDateTime oldest = Clock::now().addDays(-_options.maxAgeDays);
    int expired = 0;
    // The whole map is walked, since push times need not rise with the sequence numbers, for
    // example after the clock was set back.
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (it->second.pushTime < oldest) {
            removeFile(it->first);
            it = _entries.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    if (expired > 0) {
        qWarning().noquote() << QStringLiteral("play report outbox: %1 reports older than %2 days dropped")
                                    .arg(expired)
                                    .arg(_options.maxAgeDays);
    }

    // With a limit of 100, 103 entries give 3 to drop and 5 entries give -95, so none; the cast to
    // int keeps that difference from wrapping. A negative limit counts as 0.
    const int beyond = static_cast<int>(_entries.size()) - std::max(0, _options.maxEntries);
    if (beyond > 0) {
        for (int i = 0; i < beyond; ++i) {
            removeFile(_entries.begin()->first);
            _entries.erase(_entries.begin());
        }
        qWarning().noquote() << QStringLiteral("play report outbox full, %1 oldest reports dropped").arg(beyond);
    }
}

bool PlayReportOutbox::add(const QDateTime &pushTime, const QString &errorResult)
{
    PlayReportEntry entry;
    entry.pushTime = pushTime;
    entry.errorResult = errorResult;
    entry.resultCode = errorResult.isEmpty() ? QStringLiteral("0") : QStringLiteral("1");
    entry.storeCode = _settings.getDepId();
    entry.serialNumber = _settings.getMac();

    bool stored = false;
    {
        // Held across the write: files appear in sequence order, and the
        // bounds see every report.
        std::lock_guard<std::mutex> lock(_mutex);
        entry.seq = _nextSeq++;
        // The number is used up even when the write fails, and the report is still queued for
        // sending.
        stored = _onDisk && write(entry);
        if (!stored) {
            qWarning().noquote() << QStringLiteral("play report %1 could not be stored, it is kept in memory only")
                                        .arg(fileName(entry.seq));
        }
        _entries.emplace(entry.seq, entry);
        applyBounds();
    }
    // A report added during a retry pause waits for the pause to end with
    // the others.
    postTo(this, [this] {
        // If a request is in progress, sendNext() returns at once and the new report gets its turn
        // through onFinished().
        notifyCount();
        if (!_retryTimer.isActive())
            sendNext();
    });
    return stored;
}

int PlayReportOutbox::pendingCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_entries.size());
}

void PlayReportOutbox::setBeforeRenameHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // write() runs with _mutex held, so a hook called from it must not call add() or
    // pendingCount(): the lock is not recursive.
    _beforeRename = std::move(hook);
}

void PlayReportOutbox::deliver()
{
    // Ends the pause early but keeps _pauseMs, so another failure doubles the last pause instead
    // of starting over.
    _retryTimer.stop();
    sendNext();
}

void PlayReportOutbox::setHeld(bool held)
{
    // Holding does not cut a request in progress, and releasing does not start one: sending
    // resumes with deliver() or the next add().
    _held = held;
}

void PlayReportOutbox::sendNext()
{
    if (_inFlight || _held)
        return;
    PlayReportEntry entry;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_entries.empty())
            return;
        // Copied, because add() on another thread may drop the entry once the lock is released.
        // The original stays in the map until it is answered.
        entry = _entries.begin()->second;
    }
    _inFlight = new sendMsgCallback(_settings, _network, entry);
    const qint64 seq = entry.seq;
    connect(_inFlight, &sendMsgCallback::finished, this, [this, seq](bool answered) { onFinished(seq, answered); });
    _inFlight->_post();
}

void PlayReportOutbox::onFinished(qint64 seq, bool answered)
{
    // Called from the request's own signal: it goes once that has returned.
    _inFlight->deleteLater();
    // Must be cleared before sendNext() below, which does nothing while a request is set.
    _inFlight = nullptr;
    if (answered) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Possibly dropped by the bounds meanwhile.
            if (_entries.erase(seq) > 0)
                removeFile(seq);
        }
        _pauseMs = 0;
        notifyCount();
        sendNext();
        return;
    }
    // With a first pause of 1000 ms and a maximum of 5000, failures in a row wait 1000, 2000,
    // 4000, then 5000 ms. The doubling is done in 64 bits so that it cannot overflow before the
    // limit applies. The unanswered report stays first in line.
    _pauseMs = _pauseMs == 0 ? _options.retryFirstMs
                             : static_cast<int>(std::min<qint64>(qint64(_pauseMs) * 2, _options.retryMaxMs));
    qInfo().noquote() << QStringLiteral("play report not answered, %1 reports wait, next try in %2 ms")
                             .arg(pendingCount())
                             .arg(_pauseMs);
    _retryTimer.start(_pauseMs);
}

void PlayReportOutbox::clear(const QString &why)
{
    // Abandoned: its request is cut and never made again.
    delete _inFlight;
    // Without the reset, sendNext() would take the deleted request for one in progress and send
    // nothing more.
    _inFlight = nullptr;
    _retryTimer.stop();
    _pauseMs = 0;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        dropped = static_cast<int>(_entries.size());
        for (const auto &entry : _entries)
            removeFile(entry.first);
        // _nextSeq is left alone, so later reports do not reuse the numbers of dropped ones.
        _entries.clear();
    }
    qInfo().noquote() << QStringLiteral("play report outbox cleared (%1), %2 reports dropped").arg(why).arg(dropped);
    _announcedCount = 0;
    // Emitted even if 0 was already announced, and after the lock is released, so a slot may call
    // pendingCount().
    emit pendingChanged(0);
}

void PlayReportOutbox::notifyCount()
{
    // Counts are read when the job runs: after three quick add() calls the first job may announce
    // 3 and the other two stay silent. A report that displaces another in a full outbox changes
    // nothing here.
    const int count = pendingCount();
    if (count == _announcedCount)
        return;
    _announcedCount = count;
    emit pendingChanged(count);
}
