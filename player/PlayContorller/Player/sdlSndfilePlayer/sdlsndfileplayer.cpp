#include "sdlsndfileplayer.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <mutex>

namespace {

// Frames per audio period: about 93 ms at 44.1 kHz. Background music needs no
// low latency, and larger periods keep the audio thread's wake-ups rare.
constexpr Uint16 kPeriodFrames = 4096;

// SDL's audio subsystem and its device list are process-wide. Players on
// different threads (the play loop, the settings page's device list) share it
// through this reference count and lock.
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

    // Caller holds mutex. The names of all playback devices, in SDL's order;
    // known is false when the driver cannot list its devices (only the default
    // device is then usable).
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
};

SdlAudio &sdlAudio()
{
    static SdlAudio audio;
    return audio;
}

// libsndfile's own code for "File contains data in an unimplemented format"
// (a known container holding an encoding it cannot decode). sf_error() hands
// out such finer-grained codes besides the public SF_ERR_* ones.
constexpr int kSndfileUnimplemented = 18;

PlayerResult resultFromSndfile(int error)
{
    switch (error) {
    case SF_ERR_NO_ERROR:
        return PlayerResult::NoError;
    case SF_ERR_UNRECOGNISED_FORMAT:
    case SF_ERR_UNSUPPORTED_ENCODING:
    case kSndfileUnimplemented:
        return PlayerResult::FormatNotSupported;
    case SF_ERR_SYSTEM:
        return PlayerResult::IoError;
    default:
        // SF_ERR_MALFORMED_FILE and libsndfile's finer-grained parse errors.
        return PlayerResult::InvalidFile;
    }
}

} // namespace

SdlSndfilePlayer::SdlSndfilePlayer()
{
    qDebug() << "creat SdlSndfilePlayer";
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    ++audio.users;
    audio.ensureReady();
}

SdlSndfilePlayer::~SdlSndfilePlayer()
{
    stop();
    SdlAudio &audio = sdlAudio();
    {
        std::lock_guard<std::mutex> lock(audio.mutex);
        if (--audio.users == 0 && audio.ready) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            audio.ready = false;
        }
    }
    qDebug() << "delete SdlSndfilePlayer";
}

bool SdlSndfilePlayer::open(const QString &path, QString &error)
{
    if (path.isEmpty()) {
        qWarning() << "open file is null";
        error = tr("打开文件路径不存在");
        stop();
        return false;
    }

    PlayerResult result = PlayerResult::NoError;
    QString detail;
    if (!openDecoder(path, result, detail)) {
        qWarning() << "Could not load file:" << path << ",Err:" << Player::resultDescription(result) << detail;
        error = Player::resultMessage(result);
        stop();
        return false;
    }

    bool known = true;
    QStringList devices;
    {
        SdlAudio &audio = sdlAudio();
        std::lock_guard<std::mutex> lock(audio.mutex);
        devices = audio.devices(known);
    }
    qDebug() << "====>playbackCount:" << devices.size();
    if (known && devices.isEmpty()) {
        closeDecoder();
        qWarning() << "没有检测到声卡设备";
        error = tr("没有检测到声卡设备");
        stop();
        return false;
    }

    _duration.store(
        _info.samplerate > 0 ? static_cast<float>(static_cast<double>(_info.frames) / _info.samplerate) : 0.0f);

    if (!openDevice(chooseTarget(devices), detail)) {
        qWarning() << "Failed to open playback device.Err:"
                   << Player::resultDescription(PlayerResult::FailedToOpenBackendDevice) << detail;
        error = Player::resultMessage(PlayerResult::FailedToOpenBackendDevice);
        stop();
        return false;
    }
    return true;
}

bool SdlSndfilePlayer::play()
{
    if (_device == 0) {
        qWarning() << "Failed to play device.Err:" << Player::resultDescription(PlayerResult::DeviceNotInitialized);
        return false;
    }
    SDL_PauseAudioDevice(_device, 0);
    _started = true;
    if (SDL_GetAudioDeviceStatus(_device) != SDL_AUDIO_PLAYING) {
        qWarning() << "Failed to play device.Err:" << SDL_GetError();
        return false;
    }
    return true;
}

bool SdlSndfilePlayer::stop()
{
    closeDevice();
    closeDecoder();
    _started = false;
    return true;
}

bool SdlSndfilePlayer::isPlaying()
{
    if (_device == 0 || _file == nullptr || !_started)
        return false;
    if (_ended.load()) {
        if (!_endLogged) {
            // Logged here rather than on the audio thread, which must not
            // allocate.
            qWarning() << "读取帧失败";
            _endLogged = true;
        }
        return false;
    }

    QString target;
    bool lost = false;
    {
        SdlAudio &audio = sdlAudio();
        std::lock_guard<std::mutex> lock(audio.mutex);
        bool known = true;
        const QStringList devices = audio.devices(known);
        if (known && devices.isEmpty())
            return false;
        target = chooseTarget(devices);
        // A device that vanished under a running stream is stopped by SDL and
        // never comes back; it is re-created like a changed choice.
        lost = SDL_GetAudioDeviceStatus(_device) == SDL_AUDIO_STOPPED;
    }

    if (target != _openTarget || lost) {
        qInfo() << "output device change:" << _openTarget << "->" << target << (lost ? "(device lost)" : "");
        closeDevice();
        QString detail;
        bool opened = openDevice(target, detail);
        if (!opened && !target.isEmpty())
            opened = openDevice(QString(), detail);
        if (!opened) {
            qWarning() << "Failed to open playback device.Err:"
                       << Player::resultDescription(PlayerResult::FailedToOpenBackendDevice) << detail;
            return false;
        }
        SDL_PauseAudioDevice(_device, 0);
    }
    return !_ended.load() && SDL_GetAudioDeviceStatus(_device) == SDL_AUDIO_PLAYING;
}

QStringList SdlSndfilePlayer::playbackDevices()
{
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    bool known = true;
    return audio.devices(known);
}

void SdlSndfilePlayer::audioCallback(void *userdata, Uint8 *stream, int len)
{
    auto *self = static_cast<SdlSndfilePlayer *>(userdata);
    const int frameBytes = self->_info.channels * static_cast<int>(sizeof(float));
    self->fill(reinterpret_cast<float *>(stream), len / frameBytes);
}

// Audio thread: no allocation, no lock, no logging.
void SdlSndfilePlayer::fill(float *out, int frames)
{
    const int channels = _info.channels;
    const size_t bytes = static_cast<size_t>(frames) * channels * sizeof(float);
    const float duration = _duration.load(std::memory_order_relaxed);
    // A file whose length is unknown (duration 0) plays until the decoder
    // runs dry rather than being cut after its first period.
    if (_ended.load(std::memory_order_relaxed)
        || (duration > 0.0f && _position.load(std::memory_order_relaxed) >= duration)) {
        _ended.store(true);
        std::memset(out, 0, bytes);
        return;
    }

    sf_count_t got = sf_readf_float(_file, out, frames);
    if (got <= 0) {
        _ended.store(true);
        std::memset(out, 0, bytes);
        return;
    }
    std::memset(out + got * channels, 0, static_cast<size_t>(frames - got) * channels * sizeof(float));

    const float volume = _volume.load(std::memory_order_relaxed);
    const sf_count_t samples = got * channels;
    for (sf_count_t i = 0; i < samples; ++i)
        out[i] *= volume;

    _framesPlayed += static_cast<std::uint64_t>(got);
    const float position = static_cast<float>(static_cast<double>(_framesPlayed) / _info.samplerate);
    _position.store(position, std::memory_order_relaxed);
    if (_progressCallback)
        _progressCallback(static_cast<int>(position), static_cast<int>(duration));
}

bool SdlSndfilePlayer::openDecoder(const QString &path, PlayerResult &result, QString &detail)
{
    closeDecoder();
    const QFileInfo fileInfo(path);
    if (!fileInfo.exists()) {
        result = PlayerResult::DoesNotExist;
        return false;
    }
    if (fileInfo.isDir()) {
        result = PlayerResult::IsDirectory;
        return false;
    }
    {
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly)) {
            result = probe.exists() ? PlayerResult::AccessDenied : PlayerResult::DoesNotExist;
            detail = probe.errorString();
            return false;
        }
    }

    SF_INFO info {};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (file == nullptr) {
        const int error = sf_error(nullptr);
        detail = QString::fromUtf8(sf_strerror(nullptr));
        result = resultFromSndfile(error);
        return false;
    }
    if (info.channels < 1 || info.channels > 8 || info.samplerate <= 0) {
        sf_close(file);
        detail = QStringLiteral("channels %1, rate %2").arg(info.channels).arg(info.samplerate);
        result = PlayerResult::FormatNotSupported;
        return false;
    }
    _file = file;
    _info = info;
    _framesPlayed = 0;
    _ended.store(false);
    _endLogged = false;
    _position.store(0.0f);
    result = PlayerResult::NoError;
    return true;
}

void SdlSndfilePlayer::closeDecoder()
{
    if (_file) {
        sf_close(_file);
        _file = nullptr;
    }
}

bool SdlSndfilePlayer::openDevice(const QString &target, QString &detail)
{
    SDL_AudioSpec wanted {};
    wanted.freq = _info.samplerate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(_info.channels);
    wanted.samples = kPeriodFrames;
    wanted.callback = &SdlSndfilePlayer::audioCallback;
    wanted.userdata = this;

    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    if (!audio.ensureReady()) {
        detail = QString::fromUtf8(SDL_GetError());
        return false;
    }
    const QByteArray name = target.toUtf8();
    // No allowed changes: SDL converts to whatever the device needs, so the
    // callback always writes the decoder's own layout.
    _device = SDL_OpenAudioDevice(target.isEmpty() ? nullptr : name.constData(), 0, &wanted, nullptr, 0);
    if (_device == 0) {
        detail = QString::fromUtf8(SDL_GetError());
        return false;
    }
    _openTarget = target;
    return true;
}

void SdlSndfilePlayer::closeDevice()
{
    if (_device == 0)
        return;
    SdlAudio &audio = sdlAudio();
    std::lock_guard<std::mutex> lock(audio.mutex);
    // Waits for the audio thread to finish, so the decoder is free afterwards.
    SDL_CloseAudioDevice(_device);
    _device = 0;
}

QString SdlSndfilePlayer::chooseTarget(const QStringList &devices) const
{
    const QString name = deviceName();
    return (!name.isEmpty() && devices.contains(name)) ? name : QString();
}
