#pragma once

#include "audiowake.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <SDL_audio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

// What the output tells about a source, on its event thread.
enum class SdlAudioEvent : std::uint8_t {
    NextNeeded, // the source is leadFrames from its end and nothing follows
    Started, // its first sample goes out at the sample told
    Ended, // its last sample went out before the sample told
};

// A song as an output pulls it.
class SdlAudioSource
{
public:
    virtual ~SdlAudioSource();

    // Audio thread: writes up to frames frames of 32-bit float samples in
    // the output's format into out and returns how many it wrote. Fewer
    // than asked means the song is through. Must not allocate, lock or log.
    virtual int pull(float *out, int frames) = 0;
    // The output's event thread, while the source is attached: what became
    // of it. Must not call into the output.
    virtual void told(SdlAudioEvent event, qint64 sample) = 0;

    // Set from any thread: a source waiting to follow the song playing is
    // dropped instead of started.
    std::atomic<bool> withdrawn { false };

    // Set on a control thread before the source is attached; read by the
    // audio thread. Frames in the output's format.
    // The song's length; 0: unknown (it plays until it is through).
    qint64 lengthFrames = 0;
    // NextNeeded is told this long before the end.
    qint64 leadFrames = 0;
    // Queued behind another song: fades in under that song's last this many
    // frames; 0: starts after its last sample.
    qint64 crossfadeFrames = 0;

private:
    friend class SdlAudioOutput;
    // The output's: the attachment's number (events of an earlier one are
    // not told), and the audio thread's count of frames pulled and of what
    // it has told.
    std::uint64_t _serial = 0;
    qint64 _pulled = 0;
    bool _startedTold = false;
    bool _nextNeededTold = false;
};

// One SDL output device that plays songs one after another without a gap,
// and the timeline of those songs: the song playing (current) and the one
// that follows it (queued). It knows how many frames each has left, and
// decides alone when the queued one begins: after the current one's last
// sample (in the same period), or, for a queued song with a crossfade,
// under the current one's last frames with equal-power curves (cos for the
// song going, sin for the song coming), the mix kept below the true-peak
// ceiling by a gain check. What happens (next song needed, started at
// sample s, ended) the audio thread puts into a lock-free single-producer
// ring and wakes the output's event thread with a semaphore post; that
// thread tells the sources (SdlAudioSource::told).
//
// The device stays open across songs. It follows the chosen device by name,
// re-creates a device that SDL reports lost, and replaces one that has taken
// no samples for kStallMs while a song plays (a hung device, a sound server
// that stopped serving, a USB card gone without SDL noticing): first the
// chosen device, then the default, then any other; the stalled device is
// avoided for a while.
//
// A song detached while it still plays (cut short, not through) fades out:
// the next fade time of it is taken from it at once into the output's own
// buffer, ramped down to zero, and played before whatever follows. Closing
// the output waits until a fade in progress has been played. A change of the
// chosen device fades the song out on the old device and in on the new one.
//
// Control calls may come from any thread; they are serialised by one lock
// that the audio thread never takes (it is excluded with SDL's own device
// lock while the chain changes). All SDL device calls are serialised
// process-wide.
class SdlAudioOutput
{
public:
    struct Format
    {
        int rate = 0;
        int channels = 0;
        bool operator==(const Format &other) const { return rate == other.rate && channels == other.channels; }
        bool operator!=(const Format &other) const { return !(*this == other); }
    };

    // No samples taken for this long while a song plays: the device stalled.
    static constexpr int kStallMs = 3000;
    // A stalled device is passed over for this long.
    static constexpr qint64 kAvoidStalledMs = 10 * 60 * 1000;

    SdlAudioOutput();
    ~SdlAudioOutput();

    // Opens the device if it is not open yet, in format (it keeps that
    // format while it stays open; SDL converts to what the hardware needs).
    // chosen is the device's name (empty or unknown: the default). Paused
    // when startPaused, otherwise running (silent until a song starts).
    // False with SDL's reason in detail.
    bool open(const QString &chosen, const Format &format, bool startPaused, QString &detail);
    bool isOpen() const;
    Format format() const;
    // Closes the device (a stalled one in the background).
    void close();

    // Plays source now, in place of whatever plays or waits.
    void start(SdlAudioSource *source);
    // Plays source when the current one is through (or fading out under it,
    // see SdlAudioSource::crossfadeFrames); at once when none plays.
    // Replaces a source already waiting.
    void queue(SdlAudioSource *source);
    // The source is no longer played; call before it goes away. A source
    // still playing fades out (see setFadeMs) before what follows starts.
    void detach(SdlAudioSource *source);
    // How long a song cut short fades out; 0: cut at once. Takes effect for
    // the next cut.
    void setFadeMs(int msecs);
    // Starts or pauses the device's audio thread's calls into the chain.
    void setPaused(bool paused);

    // Keeps the device usable while a song plays: follows the chosen
    // device, re-creates a lost one, replaces a stalled one. False when no
    // output device exists at all or none could be opened.
    bool maintain(const QString &chosen);
    // Closes the device once nothing has been attached for idleMs.
    void closeIfIdle(qint64 idleMs);
    // Audio callbacks so far; any thread, the audio thread included.
    std::uint64_t callbackCount() const { return _callbacks.load(std::memory_order_relaxed); }
    // Frames handed to devices since the output was made; any thread.
    qint64 samplesOut() const { return _samplesOut.load(std::memory_order_relaxed); }

    // The mix of a crossfade stays at or below this (linear, of full scale).
    static float mixCeiling();

    // Names of the playback devices in SDL's order; known is false when the
    // driver cannot list them (only the default device is then usable).
    static QStringList playbackDevices(bool &known);

    // The format a shared output opens in for a first song of format song:
    // at least stereo and 44.1 kHz, so that later songs are not reduced to
    // the first one's mono or low rate.
    static Format sharedFormat(const Format &song);

private:
    SdlAudioOutput(const SdlAudioOutput &) = delete;
    SdlAudioOutput &operator=(const SdlAudioOutput &) = delete;

    static void audioCallback(void *userdata, Uint8 *stream, int len);
    void fill(float *out, int frames);
    // Audio thread: from the source, the rest of frames silent; counts what
    // it pulled. Returns the frames it got.
    int pullFrom(SdlAudioSource *source, float *out, int frames);
    // Audio thread: mixes frames of the coming song (from) onto the going
    // one (into) under the curves, then the gain check.
    void mixOverlap(float *into, const float *from, int frames);
    // Audio thread: into the ring, and a wake-up; no lock, no allocation.
    void tellEvent(SdlAudioEvent event, const SdlAudioSource *source, qint64 sample);
    // Control threads: a source joins or leaves the chain's listeners.
    void attach(SdlAudioSource *source);
    void forget(SdlAudioSource *source);
    // The event thread's loop.
    void tellSources();

    // Callers hold _control.
    bool openDevice(const QString &target, QString &detail);
    // target, else (a named one that cannot be opened) the default.
    bool openTargetOrDefault(const QString &target, QString &detail);
    void closeDevice();
    void retireStalledDevice();
    QString chooseTarget(const QStringList &devices, const QString &chosen) const;
    QString defaultDeviceName() const;
    bool avoided(const QString &name) const;
    bool hasAttachedSource() const;
    // Callers hold _control and SDL's device lock.
    void takeFade(SdlAudioSource *source);
    // Callers hold _control: fades the song out on the device about to be
    // replaced and has it fade in on the next one.
    void fadeBeforeChange();
    // Callers hold _control: waits (bounded) until the fade has been played.
    void waitForFade();

    mutable std::mutex _control;
    SDL_AudioDeviceID _device = 0;
    Format _format;
    QString _openTarget;
    bool _paused = true;
    // Stall watch: the callbacks counted at the last look, and since when
    // the count has stood still while a song played.
    std::uint64_t _seenCallbacks = 0;
    QElapsedTimer _stillSince;
    // Since when no source has been attached; invalid while one is.
    QElapsedTimer _idleSince;
    QString _avoidName;
    QElapsedTimer _avoidSince;

    // The chain: the source playing and the one that follows it. The audio
    // thread moves on from one to the next; control calls change them only
    // with SDL's device lock held (or while no device is open).
    SdlAudioSource *_playing = nullptr;
    SdlAudioSource *_next = nullptr;
    // The fade of a song cut short: samples, ramped already, and how many
    // frames of it are still to play (the audio thread counts them down).
    // Sized on control threads; read by the audio thread only with the
    // device lock excluded from changes.
    int _fadeMs = 0;
    std::vector<float> _fade;
    int _fadeFrames = 0;
    int _fadePlayed = 0;
    std::atomic<bool> _fading { false };
    // After a device change: frames over which the chain comes back in, and
    // how many of them have played.
    int _fadeInFrames = 0;
    int _fadeInDone = 0;
    std::mutex _fadeWaitMutex;
    std::condition_variable _fadeDone;

    // Audio callbacks so far: the device is taking samples while it grows.
    std::atomic<std::uint64_t> _callbacks { 0 };
    std::atomic<qint64> _samplesOut { 0 };

    // The crossfade in progress (audio thread): its length and how much of
    // it has played, the coming song's frames of a period (sized when the
    // device opens), and the gain check's factor.
    qint64 _overlapFrames = 0;
    qint64 _overlapDone = 0;
    std::vector<float> _coming;
    float _mixGain = 1.0f;

    // What the audio thread told, for the event thread: a ring of one
    // producer (the audio thread) and one consumer.
    struct Told
    {
        SdlAudioEvent event;
        std::uint64_t serial;
        qint64 sample;
    };
    static constexpr unsigned kRingSize = 256;
    Told _ring[kRingSize] {};
    std::atomic<unsigned> _ringWritten { 0 };
    std::atomic<unsigned> _ringRead { 0 };
    // The event thread waits on it; the audio thread posts (without a lock).
    AudioWake _wake;
    std::atomic<bool> _stopTelling { false };
    QThread *_eventThread = nullptr;
    // The attached sources by serial; the event thread tells them under this
    // lock, so a source that has been forgotten is told nothing more.
    std::mutex _listenMutex;
    std::vector<std::pair<std::uint64_t, SdlAudioSource *>> _listening;
    std::uint64_t _nextSerial = 0;
};
