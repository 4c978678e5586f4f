#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

// What went wrong when a song could not be prepared or played. Each kind has a
// user-facing message (Player::resultMessage); decoder and device failures are
// mapped onto the nearest kind.
enum class PlayerResult {
    NoError,
    UnknownError,
    InvalidArgs,
    InvalidOperation,
    OutOfMemory,
    OutOfRange,
    AccessDenied,
    DoesNotExist,
    AlreadyExists,
    TooManyOpenFiles,
    InvalidFile,
    TooBig,
    PathTooLong,
    NameTooLong,
    NotDirectory,
    IsDirectory,
    DirectoryNotEmpty,
    AtEnd,
    NoSpace,
    Busy,
    IoError,
    Interrupt,
    Unavailable,
    AlreadyInUse,
    BadAddress,
    BadSeek,
    BadPipe,
    Deadlock,
    TooManyLinks,
    NotImplemented,
    NoMessage,
    BadMessage,
    NoDataAvailable,
    InvalidData,
    Timeout,
    NoNetwork,
    NotUnique,
    NotSocket,
    NoAddress,
    BadProtocol,
    ProtocolUnavailable,
    ProtocolNotSupported,
    ProtocolFamilyNotSupported,
    AddressFamilyNotSupported,
    SocketNotSupported,
    ConnectionReset,
    AlreadyConnected,
    NotConnected,
    ConnectionRefused,
    NoHost,
    InProgress,
    Cancelled,
    MemoryAlreadyMapped,
    FormatNotSupported,
    DeviceTypeNotSupported,
    ShareModeNotSupported,
    NoBackend,
    NoDevice,
    ApiNotFound,
    InvalidDeviceConfig,
    DeviceNotInitialized,
    DeviceNotStarted,
    FailedToInitBackend,
    FailedToOpenBackendDevice,
    FailedToStartBackendDevice,
    FailedToStopBackendDevice,
};

// What a player tells its owner about its song, in this order: NextNeeded
// (at most once, early enough to open and measure the song that follows),
// Started (the song's first sample goes out), Ended (its last sample went
// out, or it ended early; not told for a song stopped by its owner).
enum class PlayerEvent {
    NextNeeded,
    Started,
    Ended,
};

// Plays one local audio file on one output device and reports its progress.
// One object plays exactly one song: create, open, play (or playAfterCurrent),
// destroy; what happens to the song in between it tells through the event
// callback. open/play/stop/isPlaying and the setters of callbacks belong to
// one thread (the play thread); setVolume and setDevice may be called from
// any thread while a song plays.
class Player
{
public:
    // Called on the audio thread on every audio period with the whole seconds
    // played and the whole length. It runs where nothing may allocate or
    // lock: it only stores the values (for instance into an atomic its owner
    // reads), and what it captures outlives the player.
    using ProgressCallback = std::function<void(int playSec, int allSec)>;
    // Called on a thread of the player's own (never the audio thread, never
    // with a lock of the owner held) with the event and the output's sample
    // (frames since the output opened) it happened at, -1 when the player
    // has no such count. It should only hand the event over (post it to the
    // owner's thread); it is not called after stop() or the destructor has
    // returned.
    using EventCallback = std::function<void(PlayerEvent event, qint64 sample)>;

    Player() = default;
    virtual ~Player();

    virtual bool open(const QString &path, QString &error) = 0;
    virtual bool play() = 0;
    virtual bool stop() = 0;
    // Whether the song still sounds. Owners that follow the events need not
    // ask.
    virtual bool isPlaying() = 0;
    virtual void setVolume(float volume);
    virtual float volume();
    virtual float duration();
    virtual float position();
    // Set before open(); each player reports to its own callback.
    virtual void setProgressCallback(ProgressCallback callback);
    // Set before play() or playAfterCurrent().
    void setEventCallback(EventCallback callback);
    // How long before its end the song asks for the one that follows
    // (NextNeeded); set before play() or playAfterCurrent().
    virtual void setNextLeadMs(int msecs);
    virtual QStringList playbackDevices();
    virtual void setDevice(const QString &name);
    // Keeps the output usable while the song plays: follows a change of the
    // chosen device, replaces a lost or stalled one. False when no output
    // device is left (the song cannot go on). Play thread.
    virtual bool maintainOutput();

    // Songs in a row without a gap. A player that shares its output with the
    // players before it can be opened while the song before it still plays
    // and queued behind that song: its first sample follows the other's last
    // one, or it fades in under that song's last crossfadeMs (equal-power
    // curves). Players that cannot do this (each song on an output of its
    // own) answer false to canPlayAfterCurrent, and are played with play()
    // when their turn has come.
    virtual bool canPlayAfterCurrent() const;
    // Call on an opened player instead of play(): starts the song as the
    // song playing on the shared output ends (or fades out), or at once when
    // none plays. False when the song cannot be queued.
    virtual bool playAfterCurrent(int crossfadeMs = 0);
    // A song queued with playAfterCurrent that has not started yet will not
    // start after all (the song before it then ends in silence). A song
    // already playing is not affected. Play thread.
    virtual void withdraw();

    // The chosen output device's name ("default" or empty: the system default).
    QString deviceName() const;

    // The translated user-facing message for a result kind.
    static QString resultMessage(PlayerResult result);
    // The kind's short English description, used in log lines.
    static const char *resultDescription(PlayerResult result);
    // Number of result kinds (for walking the whole table).
    static int resultCount();

protected:
    // Read on the audio thread: atomics only.
    std::atomic<float> _volume { 0.5f };
    std::atomic<float> _duration { 0.0f };
    std::atomic<float> _position { 0.0f };
    // Written on the play thread before the song's device exists; the audio
    // thread only calls it.
    ProgressCallback _progressCallback;
    // Hands an event to the owner (see EventCallback).
    void tell(PlayerEvent event, qint64 sample = -1);
    int _nextLeadMs = 0;

private:
    Q_DISABLE_COPY(Player)

    mutable std::mutex _deviceMutex;
    QString _deviceName;
    // Set on the play thread before play(); read where the events are told.
    EventCallback _eventCallback;
};
