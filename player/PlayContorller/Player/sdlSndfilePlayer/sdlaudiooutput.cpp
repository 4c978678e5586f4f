#include "sdlaudiooutput.h"

#include "Util/util.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Frames per audio period: about 93 ms at 44.1 kHz. Background music needs no
// low latency, and larger periods keep the audio thread's wake-ups rare.
constexpr Uint16 kPeriodFrames = 4096;

// SDL's audio subsystem and its device list are process-wide. Outputs and
// players on different threads (the play loop, the settings page's device
// list) share it through this reference count and lock.
struct SdlAudio
{
    std::mutex mutex;
    int users = 0;
    bool ready = false;

    // Caller holds mutex. A failed start is retried on the next use, so an
    // audio server that comes up later is found.
    bool ensureReady()
    {
        if (!ready) {
            SDL_SetMainReady();
            // SDL would turn SIGINT and SIGTERM into quit events nobody reads,
            // and the player could no longer be stopped by them.
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
            if (!ready)
                qWarning() << "SDL audio init failed:" << SDL_GetError();
        }
        return ready;
    }

    // Caller holds mutex.
    QStringList devices(bool &known)
    {
        QStringList names;
        known = true;
        if (!ensureReady())
            return names;
        const int count = SDL_GetNumAudioDevices(0);
        if (count < 0) {
            known = false;
            return names;
        }
        for (int i = 0; i < count; ++i) {
            const char *name = SDL_GetAudioDeviceName(i, 0);
            names << QString::fromUtf8(name ? name : "");
        }
        return names;
    }

    void acquire()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++users;
        ensureReady();
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--users == 0 && ready) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            ready = false;
        }
    }
};

SdlAudio &sdlAudio()
{
    static SdlAudio audio;
    return audio;
}

// Where stalled devices are closed. Closing waits for the device's audio
// thread, which may sit in the driver until the driver lets go (a suspended
// PulseAudio sink never does), so it never happens on the play thread. The
// thread is never stopped: a close stuck for good must not hold up the exit,
// and the process ends it. Its closes run outside SDL's serialising lock for
// the same reason; SDL closes a device without touching the device list.
QObject *stalledDeviceCloser()
{
    static QObject *context = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("audio closer"));
        Util::prepareCrashHandler(thread);
        thread->start(QThread::LowPriority);
        auto *object = new QObject;
        object->moveToThread(thread);
        return object;
    }();
    return context;
}

// Keeps the audio thread out of the chain while it changes (SDL's own device
// lock, which the audio thread holds around the callback); nothing to keep
// out while no device is open.
class ChainLock
{
public:
    explicit ChainLock(SDL_AudioDeviceID device)
        : _device(device)
    {
        if (_device)
            SDL_LockAudioDevice(_device);
    }
    ~ChainLock()
    {
        if (_device)
            SDL_UnlockAudioDevice(_device);
    }
    ChainLock(const ChainLock &) = delete;
    ChainLock &operator=(const ChainLock &) = delete;

private:
    const SDL_AudioDeviceID _device;
};

} // namespace

SdlAudioSource::~SdlAudioSource() = default;

SdlAudioOutput::SdlAudioOutput()
{
    sdlAudio().acquire();
    _idleSince.start();
    _eventThread = QThread::create([this] { tellSources(); });
    _eventThread->setObjectName(QStringLiteral("audio events"));
    Util::prepareCrashHandler(_eventThread);
    _eventThread->start();
}

SdlAudioOutput::~SdlAudioOutput()
{
    close();
    _stopTelling.store(true);
    _wake.post();
    _eventThread->wait();
    delete _eventThread;
    sdlAudio().release();
}

float SdlAudioOutput::mixCeiling()
{
    // -1 dBTP less the margin for what lies between the samples.
    return static_cast<float>(std::pow(10.0, (-1.0 - 0.2) / 20.0));
}

void SdlAudioOutput::tellSources()
{
    while (true) {
        _wake.wait();
        if (_stopTelling.load())
            return;
        unsigned read = _ringRead.load(std::memory_order_relaxed);
        const unsigned written = _ringWritten.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(_listenMutex);
        for (; read != written; ++read) {
            const Told told = _ring[read % kRingSize];
            for (const auto &entry : _listening)
                if (entry.first == told.serial)
                    entry.second->told(told.event, told.sample);
        }
        _ringRead.store(read, std::memory_order_release);
    }
}

// Audio thread: no lock, no allocation. A full ring (the event thread far
// behind) drops the event rather than wait.
void SdlAudioOutput::tellEvent(SdlAudioEvent event, const SdlAudioSource *source, qint64 sample)
{
    const unsigned written = _ringWritten.load(std::memory_order_relaxed);
    if (written - _ringRead.load(std::memory_order_acquire) >= kRingSize)
        return;
    _ring[written % kRingSize] = Told { event, source->_serial, sample };
    _ringWritten.store(written + 1, std::memory_order_release);
    _wake.post();
}

void SdlAudioOutput::attach(SdlAudioSource *source)
{
    std::lock_guard<std::mutex> lock(_listenMutex);
    for (auto it = _listening.begin(); it != _listening.end();) {
        if (it->second == source)
            it = _listening.erase(it);
        else
            ++it;
    }
    source->_serial = ++_nextSerial;
    source->_pulled = 0;
    source->_startedTold = false;
    source->_nextNeededTold = false;
    _listening.emplace_back(source->_serial, source);
}

void SdlAudioOutput::forget(SdlAudioSource *source)
{
    std::lock_guard<std::mutex> lock(_listenMutex);
    for (auto it = _listening.begin(); it != _listening.end();) {
        if (it->second == source)
            it = _listening.erase(it);
        else
            ++it;
    }
}

QStringList SdlAudioOutput::playbackDevices(bool &known)
{
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    return audio.devices(known);
}

SdlAudioOutput::Format SdlAudioOutput::sharedFormat(const Format &song)
{
    return { std::max(song.rate, 44100), std::max(song.channels, 2) };
}

bool SdlAudioOutput::open(const QString &chosen, const Format &format, bool startPaused, QString &detail)
{
    std::lock_guard<std::mutex> lock(_control);
    if (_device != 0)
        return true;
    _format = format;
    bool known = true;
    const QStringList devices = playbackDevices(known);
    if (!openTargetOrDefault(chooseTarget(devices, chosen), detail))
        return false;
    _paused = startPaused;
    SDL_PauseAudioDevice(_device, startPaused ? 1 : 0);
    return true;
}

bool SdlAudioOutput::isOpen() const
{
    std::lock_guard<std::mutex> lock(_control);
    return _device != 0;
}

SdlAudioOutput::Format SdlAudioOutput::format() const
{
    std::lock_guard<std::mutex> lock(_control);
    return _format;
}

void SdlAudioOutput::close()
{
    std::lock_guard<std::mutex> lock(_control);
    // A song cut at the exit or by its own player's end fades out first.
    waitForFade();
    closeDevice();
}

void SdlAudioOutput::setFadeMs(int msecs)
{
    std::lock_guard<std::mutex> lock(_control);
    _fadeMs = std::max(0, msecs);
}

void SdlAudioOutput::takeFade(SdlAudioSource *source)
{
    const int channels = _format.channels;
    const int fadeFrames = static_cast<int>(static_cast<qint64>(_fadeMs) * _format.rate / 1000);
    if (fadeFrames <= 0 || channels <= 0)
        return;
    // What is left of an earlier fade still plays; the new one is mixed onto
    // it rather than cutting it.
    const int left = _fading.load() ? _fadeFrames - _fadePlayed : 0;
    const size_t frameSamples = static_cast<size_t>(channels);
    const size_t need = static_cast<size_t>(std::max(fadeFrames, left)) * frameSamples;
    if (left > 0)
        std::memmove(_fade.data(), _fade.data() + static_cast<size_t>(_fadePlayed) * frameSamples,
            static_cast<size_t>(left) * frameSamples * sizeof(float));
    // Control thread, the audio thread kept out: allocating here is fine.
    _fade.resize(std::max(_fade.size(), need));
    std::fill(_fade.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(left) * frameSamples),
        _fade.begin() + static_cast<std::ptrdiff_t>(need), 0.0f);

    std::vector<float> taken(static_cast<size_t>(fadeFrames) * frameSamples);
    int got = 0;
    while (got < fadeFrames) {
        const int asked = fadeFrames - got;
        const int n = source->pull(taken.data() + static_cast<size_t>(got) * frameSamples, asked);
        if (n > 0)
            got += n;
        if (n < asked)
            break;
    }
    // Down to zero over the whole fade time, whatever part of it the song
    // still had: never above the song's own level.
    for (int i = 0; i < got; ++i) {
        const float ramp = static_cast<float>(fadeFrames - 1 - i) / static_cast<float>(fadeFrames);
        for (size_t c = 0; c < frameSamples; ++c)
            _fade[static_cast<size_t>(i) * frameSamples + c] += taken[static_cast<size_t>(i) * frameSamples + c] * ramp;
    }
    _fadeFrames = std::max(left, got);
    _fadePlayed = 0;
    _fading.store(_fadeFrames > 0);
}

void SdlAudioOutput::fadeBeforeChange()
{
    if (_device == 0 || _paused || _fadeMs <= 0)
        return;
    {
        ChainLock chain(_device);
        if (!_playing)
            return;
        takeFade(_playing);
        _fadeInFrames = static_cast<int>(static_cast<qint64>(_fadeMs) * _format.rate / 1000);
        _fadeInDone = 0;
    }
    waitForFade();
}

void SdlAudioOutput::waitForFade()
{
    if (_device == 0 || _paused || !_fading.load())
        return;
    // The audio thread signals without taking the lock (it takes none), so
    // a signal can slip past: the wait is bounded by the fade and a few
    // periods either way.
    const int periodMs = _format.rate > 0 ? static_cast<int>(kPeriodFrames * 1000 / _format.rate) + 1 : 100;
    const int limitMs
        = static_cast<int>(static_cast<qint64>(_fadeFrames) * 1000 / std::max(1, _format.rate)) + 3 * periodMs;
    std::unique_lock<std::mutex> lock(_fadeWaitMutex);
    _fadeDone.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return !_fading.load(); });
}

void SdlAudioOutput::start(SdlAudioSource *source)
{
    std::lock_guard<std::mutex> lock(_control);
    attach(source);
    {
        ChainLock chain(_device);
        _playing = source;
        _next = nullptr;
        _overlapFrames = 0;
    }
    _idleSince.invalidate();
    _stillSince.invalidate();
}

void SdlAudioOutput::queue(SdlAudioSource *source)
{
    std::lock_guard<std::mutex> lock(_control);
    attach(source);
    {
        ChainLock chain(_device);
        if (_playing)
            _next = source;
        else
            _playing = source;
    }
    _idleSince.invalidate();
}

void SdlAudioOutput::detach(SdlAudioSource *source)
{
    std::lock_guard<std::mutex> lock(_control);
    bool attached;
    {
        ChainLock chain(_device);
        if (_playing == source) {
            // Still the one playing: it is being cut short (a song through
            // has been left by the audio thread already).
            if (_device != 0 && !_paused && _fadeMs > 0)
                takeFade(source);
            // What followed it starts now (after the fade); a song cut short
            // is followed by the next one as one that ended would be.
            _playing = (_next && !_next->withdrawn.load()) ? _next : nullptr;
            _next = nullptr;
            _overlapFrames = 0;
        }
        if (_next == source) {
            _next = nullptr;
            _overlapFrames = 0;
        }
        attached = _playing || _next;
    }
    forget(source);
    if (!attached && !_idleSince.isValid())
        _idleSince.start();
}

void SdlAudioOutput::setPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(_control);
    _paused = paused;
    if (_device)
        SDL_PauseAudioDevice(_device, paused ? 1 : 0);
    _stillSince.invalidate();
}

bool SdlAudioOutput::hasAttachedSource() const
{
    ChainLock chain(_device);
    return _playing || _next || _fading.load();
}

bool SdlAudioOutput::maintain(const QString &chosen)
{
    std::lock_guard<std::mutex> lock(_control);
    if (_device == 0)
        return false;

    bool known = true;
    QStringList devices;
    bool lost = false;
    {
        SdlAudio &audio = sdlAudio();
        std::lock_guard<std::mutex> sdlLock(audio.mutex);
        devices = audio.devices(known);
        if (known && devices.isEmpty())
            return false;
        // A device that vanished under a running stream is stopped by SDL and
        // never comes back; it is re-created like a changed choice.
        lost = SDL_GetAudioDeviceStatus(_device) == SDL_AUDIO_STOPPED;
    }
    QString target = chooseTarget(devices, chosen);

    // A device that takes nothing while a song plays has stalled.
    bool stalled = false;
    const std::uint64_t callbacks = _callbacks.load();
    if (_paused || callbacks != _seenCallbacks || !hasAttachedSource()) {
        _seenCallbacks = callbacks;
        _stillSince.invalidate();
    } else if (!_stillSince.isValid()) {
        _stillSince.start();
    } else if (_stillSince.elapsed() >= kStallMs) {
        stalled = true;
    }

    if (!stalled && !lost && target == _openTarget)
        return true;

    QString detail;
    if (stalled) {
        const QString name = _openTarget.isEmpty() ? defaultDeviceName() : _openTarget;
        qWarning().noquote() << "audio output took no samples for" << _stillSince.elapsed()
                             << "ms, reopening:" << (name.isEmpty() ? QStringLiteral("default") : name);
        _avoidName = name;
        _avoidSince.start();
        retireStalledDevice();
        // The stalled device is avoided from now on: the choice goes to the
        // next candidate.
        target = chooseTarget(playbackDevices(known), chosen);
    } else {
        qInfo() << "output device change:" << _openTarget << "->" << target << (lost ? "(device lost)" : "");
        // The song leaves the device it played on by a fade and comes in
        // again on the new one; a lost device plays nothing more.
        if (!lost)
            fadeBeforeChange();
        closeDevice();
    }
    if (!openTargetOrDefault(target, detail)) {
        qWarning() << "Failed to open playback device.Err:" << detail;
        return false;
    }
    SDL_PauseAudioDevice(_device, _paused ? 1 : 0);
    _seenCallbacks = _callbacks.load();
    _stillSince.invalidate();
    return true;
}

void SdlAudioOutput::closeIfIdle(qint64 idleMs)
{
    std::lock_guard<std::mutex> lock(_control);
    if (_device != 0 && _idleSince.isValid() && _idleSince.elapsed() >= idleMs && !hasAttachedSource())
        closeDevice();
}

void SdlAudioOutput::audioCallback(void *userdata, Uint8 *stream, int len)
{
    auto *self = static_cast<SdlAudioOutput *>(userdata);
    // The format is fixed while the device is open.
    const int frameBytes = self->_format.channels * static_cast<int>(sizeof(float));
    self->fill(reinterpret_cast<float *>(stream), len / frameBytes);
}

int SdlAudioOutput::pullFrom(SdlAudioSource *source, float *out, int frames)
{
    const int channels = _format.channels;
    int got = 0;
    while (got < frames) {
        const int n = source->pull(out + static_cast<size_t>(got) * channels, frames - got);
        if (n <= 0)
            break;
        got += n;
    }
    source->_pulled += got;
    if (got < frames)
        std::memset(
            out + static_cast<size_t>(got) * channels, 0, static_cast<size_t>(frames - got) * channels * sizeof(float));
    return got;
}

void SdlAudioOutput::mixOverlap(float *into, const float *from, int frames)
{
    const int channels = _format.channels;
    const double length = static_cast<double>(_overlapFrames);
    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) {
        const double angle = M_PI_2 * static_cast<double>(_overlapDone + i) / length;
        const float going = static_cast<float>(std::cos(angle));
        const float coming = static_cast<float>(std::sin(angle));
        for (int c = 0; c < channels; ++c) {
            const size_t at = static_cast<size_t>(i) * channels + c;
            into[at] = into[at] * going + from[at] * coming;
            peak = std::max(peak, std::fabs(into[at]));
        }
    }
    _overlapDone += frames;
    // Two songs each below the ceiling can add up above it: the mix is
    // turned down where it would pass it, at once, and back up gradually
    // (a ramp over the next stretch, never above what that stretch allows).
    const float ceiling = mixCeiling();
    const float allowed = peak > ceiling ? ceiling / peak : 1.0f;
    const float from0 = std::min(_mixGain, allowed);
    if (from0 >= 1.0f && allowed >= 1.0f) {
        _mixGain = 1.0f;
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const float g = from0 + (allowed - from0) * static_cast<float>(i + 1) / static_cast<float>(frames);
        for (int c = 0; c < channels; ++c) {
            // The clamp takes only what rounding leaves above the ceiling.
            float &sample = into[static_cast<size_t>(i) * channels + c];
            sample = std::clamp(sample * g, -ceiling, ceiling);
        }
    }
    _mixGain = allowed;
}

// Audio thread, with SDL's device lock held: no allocation, no lock of ours,
// no logging.
void SdlAudioOutput::fill(float *out, int frames)
{
    _callbacks.fetch_add(1, std::memory_order_relaxed);
    const int channels = _format.channels;
    const qint64 base = _samplesOut.load(std::memory_order_relaxed);
    int done = 0;
    if (_fading.load(std::memory_order_relaxed)) {
        const int n = std::min(frames, _fadeFrames - _fadePlayed);
        std::memcpy(out, _fade.data() + static_cast<size_t>(_fadePlayed) * channels,
            static_cast<size_t>(n) * channels * sizeof(float));
        _fadePlayed += n;
        done = n;
        if (_fadePlayed >= _fadeFrames) {
            _fading.store(false);
            // Wakes a close waiting for the fade; takes no lock of ours.
            _fadeDone.notify_all();
        }
    }
    const int chainStart = done;
    while (done < frames && _playing) {
        SdlAudioSource *const playing = _playing;
        SdlAudioSource *const next = (_next && !_next->withdrawn.load(std::memory_order_relaxed)) ? _next : nullptr;
        const qint64 left = playing->lengthFrames > 0 ? playing->lengthFrames - playing->_pulled : -1;
        if (!playing->_nextNeededTold && !next && left >= 0 && left <= playing->leadFrames) {
            playing->_nextNeededTold = true;
            tellEvent(SdlAudioEvent::NextNeeded, playing, base + done);
        }
        float *const at = out + static_cast<size_t>(done) * channels;
        const int wanted = frames - done;
        const qint64 overlap = next ? next->crossfadeFrames : 0;
        if (overlap > 0 && left > 0 && left <= overlap && !_coming.empty()) {
            // Under the last frames of the song going, the coming one fades
            // in: it is heard from here.
            if (!next->_startedTold) {
                next->_startedTold = true;
                _overlapFrames = left;
                _overlapDone = 0;
                _mixGain = 1.0f;
                tellEvent(SdlAudioEvent::Started, next, base + done);
            }
            const qint64 room = static_cast<qint64>(_coming.size()) / channels;
            const int n = static_cast<int>(std::min<qint64>(std::min<qint64>(wanted, left), room));
            const int got = pullFrom(playing, at, n);
            pullFrom(next, _coming.data(), n);
            mixOverlap(at, _coming.data(), n);
            done += n;
            if (got < n || playing->_pulled >= playing->lengthFrames) {
                tellEvent(SdlAudioEvent::Ended, playing, base + done);
                _playing = next;
                _next = nullptr;
                _overlapFrames = 0;
            }
            continue;
        }
        // Alone: up to where a crossfade would begin.
        int asked = wanted;
        if (overlap > 0 && left > overlap)
            asked = static_cast<int>(std::min<qint64>(wanted, left - overlap));
        const int got = pullFrom(playing, at, asked);
        if (got > 0 && !playing->_startedTold) {
            playing->_startedTold = true;
            tellEvent(SdlAudioEvent::Started, playing, base + done);
        }
        done += got;
        if (got < asked) {
            // Through: the next song goes on in the same period.
            tellEvent(SdlAudioEvent::Ended, playing, base + done);
            _playing = next;
            _next = nullptr;
        }
    }
    // Coming in after a device change.
    for (int frame = chainStart; frame < done && _fadeInDone < _fadeInFrames; ++frame, ++_fadeInDone) {
        const float ramp = static_cast<float>(_fadeInDone + 1) / static_cast<float>(_fadeInFrames);
        for (int c = 0; c < channels; ++c)
            out[static_cast<size_t>(frame) * channels + c] *= ramp;
    }
    if (done < frames)
        std::memset(out + static_cast<size_t>(done) * channels, 0,
            static_cast<size_t>(frames - done) * channels * sizeof(float));
    _samplesOut.store(base + frames, std::memory_order_relaxed);
}

bool SdlAudioOutput::openDevice(const QString &target, QString &detail)
{
    SDL_AudioSpec wanted {};
    wanted.freq = _format.rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(_format.channels);
    wanted.samples = kPeriodFrames;
    wanted.callback = &SdlAudioOutput::audioCallback;
    wanted.userdata = this;

    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    if (!audio.ensureReady()) {
        detail = QString::fromUtf8(SDL_GetError());
        return false;
    }
    const QByteArray name = target.toUtf8();
    // No allowed changes: SDL converts to whatever the device needs, so the
    // callback always writes the output's own format.
    SDL_AudioSpec obtained {};
    _device = SDL_OpenAudioDevice(target.isEmpty() ? nullptr : name.constData(), 0, &wanted, &obtained, 0);
    if (_device == 0) {
        detail = QString::fromUtf8(SDL_GetError());
        return false;
    }
    // The coming song's share of a period during a crossfade; the callback
    // never asks for more than the period it was opened with, but room for
    // two keeps a driver that rounds up safe.
    const size_t period = std::max<size_t>(obtained.samples, kPeriodFrames);
    _coming.assign(2 * period * static_cast<size_t>(_format.channels), 0.0f);
    _openTarget = target;
    return true;
}

bool SdlAudioOutput::openTargetOrDefault(const QString &target, QString &detail)
{
    return openDevice(target, detail) || (!target.isEmpty() && openDevice(QString(), detail));
}

void SdlAudioOutput::closeDevice()
{
    if (_device == 0)
        return;
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    // Waits for the audio thread to finish, so the sources are free
    // afterwards.
    SDL_CloseAudioDevice(_device);
    _device = 0;
    // A fade not yet played went with the device.
    _fading.store(false);
}

void SdlAudioOutput::retireStalledDevice()
{
    if (_device == 0)
        return;
    const SDL_AudioDeviceID device = _device;
    _device = 0;
    _fading.store(false);
    // Paused, SDL never calls into the chain again, so the sources may go
    // while the device still waits to be closed. Pausing takes only the lock
    // the audio thread holds around the callback, never the driver's wait.
    SDL_PauseAudioDevice(device, 1);
    sdlAudio().acquire(); // SDL stays up until the device is closed
    QMetaObject::invokeMethod(
        stalledDeviceCloser(),
        [device] {
            SDL_CloseAudioDevice(device);
            qInfo() << "stalled audio device closed";
            sdlAudio().release();
        },
        Qt::QueuedConnection);
}

bool SdlAudioOutput::avoided(const QString &name) const
{
    return !name.isEmpty() && name == _avoidName && _avoidSince.isValid() && _avoidSince.elapsed() < kAvoidStalledMs;
}

QString SdlAudioOutput::chooseTarget(const QStringList &devices, const QString &chosen) const
{
    if (!chosen.isEmpty() && devices.contains(chosen) && !avoided(chosen))
        return chosen;
    if (!avoided(_avoidName))
        return QString();
    // The default device is the one that stalled when it carries that name
    // (or when no name is known for it): any other device will do.
    const QString fallback = defaultDeviceName();
    if (!fallback.isEmpty() && !avoided(fallback))
        return QString();
    for (const QString &name : devices) {
        if (!avoided(name))
            return name;
    }
    return QString();
}

QString SdlAudioOutput::defaultDeviceName() const
{
    char *name = nullptr;
    SDL_AudioSpec spec {};
    QString result;
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    if (audio.ready && SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
        result = QString::fromUtf8(name);
        SDL_free(name);
    }
    return result;
}
