#include "sdlsndfileplayer.h"

#include "PlayContorller/Loudness/loudnessanalyzer.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Frames decoded at a time for a song whose format the output converts.
constexpr int kChunkFrames = 1024;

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
    : _shared(false)
    , _output(std::make_shared<SdlAudioOutput>())
{
}

SdlSndfilePlayer::SdlSndfilePlayer(std::shared_ptr<SdlAudioOutput> output, std::shared_ptr<SongLevels> levels)
    : _shared(output != nullptr)
    , _output(output ? std::move(output) : std::make_shared<SdlAudioOutput>())
    , _levels(std::move(levels))
{
}

SdlSndfilePlayer::~SdlSndfilePlayer()
{
    stop();
    _output.reset();
}

bool SdlSndfilePlayer::open(const QString &path, QString &error)
{
    stop();
    if (path.isEmpty()) {
        qWarning() << "open file is null";
        error = tr("打开文件路径不存在");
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
    const QStringList devices = SdlAudioOutput::playbackDevices(known);
    // Asked for every song; the count changes when a device comes or goes.
    static std::atomic<int> loggedCount { -1 };
    if (loggedCount.exchange(devices.size()) != devices.size())
        qDebug() << "====>playbackCount:" << devices.size();
    if (known && devices.isEmpty()) {
        closeDecoder();
        qWarning() << "没有检测到声卡设备";
        error = tr("没有检测到声卡设备");
        stop();
        return false;
    }

    // Level, end and watch of this song, fixed before the audio thread
    // sees it.
    _path = path;
    _playback = _levels ? _levels->playbackFor(path) : SongLevels::Playback();
    _gain.store(_playback.gain);
    _endFrame = _playback.endFrame > 0 && _playback.endFrame < _info.frames
        ? static_cast<std::uint64_t>(_playback.endFrame)
        : 0;
    _deadAirFrames
        = static_cast<std::uint64_t>(_playback.deadAirSeconds) * static_cast<std::uint64_t>(_info.samplerate);
    _silence = LoudnessAnalyzer::silenceThreshold();

    const double frames = _endFrame > 0 ? static_cast<double>(_endFrame) : static_cast<double>(_info.frames);
    _duration.store(_info.samplerate > 0 ? static_cast<float>(frames / _info.samplerate) : 0.0f);

    // A device of its own plays the file's own format; a shared one keeps
    // the format it was opened in and the song is converted to it.
    const SdlAudioOutput::Format song { _info.samplerate, _info.channels };
    const SdlAudioOutput::Format wanted = _shared ? SdlAudioOutput::sharedFormat(song) : song;
    if (!_output->open(deviceName(), wanted, !_shared, detail)) {
        qWarning() << "Failed to open playback device.Err:"
                   << Player::resultDescription(PlayerResult::FailedToOpenBackendDevice) << detail;
        error = Player::resultMessage(PlayerResult::FailedToOpenBackendDevice);
        stop();
        return false;
    }
    _outFormat = _output->format();
    if (_outFormat != song && !openConverter(_outFormat, detail)) {
        qWarning() << "Could not load file:" << path
                   << ",Err:" << Player::resultDescription(PlayerResult::FormatNotSupported) << detail;
        error = Player::resultMessage(PlayerResult::FormatNotSupported);
        stop();
        return false;
    }
    return true;
}

void SdlSndfilePlayer::setTimeline(int crossfadeMs)
{
    const qint64 inFrames = _endFrame > 0 ? static_cast<qint64>(_endFrame) : static_cast<qint64>(_info.frames);
    const qint64 inRate = _info.samplerate;
    const qint64 outRate = _outFormat.rate > 0 ? _outFormat.rate : inRate;
    // As the converter's output is cut once the file is through.
    lengthFrames = inFrames > 0 && inRate > 0 ? (inFrames * outRate + inRate / 2) / inRate : 0;
    leadFrames = static_cast<qint64>(_nextLeadMs) * outRate / 1000;
    crossfadeFrames = static_cast<qint64>(std::max(0, crossfadeMs)) * outRate / 1000;
}

bool SdlSndfilePlayer::play()
{
    if (_file == nullptr || !_output->isOpen()) {
        qWarning() << "Failed to play device.Err:" << Player::resultDescription(PlayerResult::DeviceNotInitialized);
        return false;
    }
    setTimeline(0);
    _output->setFadeMs(_playback.fadeOutMs);
    _output->start(this);
    _output->setPaused(false);
    _started = true;
    return true;
}

bool SdlSndfilePlayer::canPlayAfterCurrent() const
{
    return _shared;
}

bool SdlSndfilePlayer::playAfterCurrent(int crossfadeMs)
{
    if (!_shared || _file == nullptr || !_output->isOpen())
        return false;
    setTimeline(crossfadeMs);
    _output->setFadeMs(_playback.fadeOutMs);
    _output->queue(this);
    _output->setPaused(false);
    _started = true;
    return true;
}

void SdlSndfilePlayer::withdraw()
{
    withdrawn.store(true);
}

bool SdlSndfilePlayer::maintainOutput()
{
    if (_file == nullptr || !_started)
        return true;
    return _output->maintain(deviceName());
}

void SdlSndfilePlayer::told(SdlAudioEvent event, qint64 sample)
{
    switch (event) {
    case SdlAudioEvent::NextNeeded:
        tell(PlayerEvent::NextNeeded, sample);
        break;
    case SdlAudioEvent::Started:
        tell(PlayerEvent::Started, sample);
        break;
    case SdlAudioEvent::Ended:
        tell(PlayerEvent::Ended, sample);
        break;
    }
}

bool SdlSndfilePlayer::stop()
{
    // Off the chain first (a song still playing fades out): the audio
    // thread no longer reads the decoder.
    _output->detach(this);
    noteDeadAir();
    if (!_shared)
        _output->close();
    closeDecoder();
    _started = false;
    return true;
}

bool SdlSndfilePlayer::isPlaying()
{
    if (_file == nullptr || !_started)
        return false;
    if (heardEnd()) {
        noteDeadAir();
        if (!_endLogged) {
            // Logged here rather than on the audio thread, which must not
            // allocate.
            qWarning() << "读取帧失败";
            _endLogged = true;
        }
        return false;
    }
    if (!_output->maintain(deviceName()))
        return false;
    return !heardEnd();
}

void SdlSndfilePlayer::noteDeadAir()
{
    if (!_deadAir.load() || _deadAirLogged)
        return;
    _deadAirLogged = true;
    qWarning().noquote() << QStringLiteral(
        "dead air: more than %1 s of silence, song ended, the file rests for an hour:")
                                .arg(_playback.deadAirSeconds)
                         << _path;
    int id = 0;
    if (_levels && SongLevels::idOfPath(_path, id))
        _levels->rest(id);
}

bool SdlSndfilePlayer::heardEnd() const
{
    // On a device of its own, the song ends when the period holding its last
    // samples has been handed to the device (the audio thread asks for the
    // next one): the device closes after it. A shared device stays open and
    // plays those samples out while the loop starts the next song.
    return _ended.load() && (_shared || _output->callbackCount() > _endedAt.load());
}

QStringList SdlSndfilePlayer::playbackDevices()
{
    bool known = true;
    return SdlAudioOutput::playbackDevices(known);
}

// Audio thread: no allocation, no lock, no logging.
int SdlSndfilePlayer::decode(float *out, int frames)
{
    const float duration = _duration.load(std::memory_order_relaxed);
    // A file whose length is unknown (duration 0) plays until the decoder
    // runs dry rather than being cut after its first period.
    if (duration > 0.0f && _position.load(std::memory_order_relaxed) >= duration)
        return 0;
    if (_deadAir.load(std::memory_order_relaxed))
        return 0;
    if (_endFrame > 0) {
        // The silence the song ends in is not played.
        if (_framesPlayed >= _endFrame)
            return 0;
        frames
            = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(frames), _endFrame - _framesPlayed));
    }
    sf_count_t got = sf_readf_float(_file, out, frames);
    if (got <= 0)
        return 0;
    if (_deadAirFrames > 0) {
        const int channels = _info.channels;
        for (sf_count_t frame = 0; frame < got; ++frame) {
            const float *samples = out + static_cast<size_t>(frame) * static_cast<size_t>(channels);
            bool quiet = true;
            for (int c = 0; c < channels && quiet; ++c)
                quiet = std::fabs(samples[c]) < _silence;
            if (!quiet) {
                _silentRun = 0;
            } else if (++_silentRun > _deadAirFrames) {
                // Dead air: the song ends here, as if it had ended.
                got = frame;
                _deadAir.store(true, std::memory_order_relaxed);
                break;
            }
        }
        if (got <= 0)
            return 0;
    }
    _framesPlayed += static_cast<std::uint64_t>(got);
    _position.store(
        static_cast<float>(static_cast<double>(_framesPlayed) / _info.samplerate), std::memory_order_relaxed);
    return static_cast<int>(got);
}

// Audio thread: no allocation of ours, no lock, no logging.
int SdlSndfilePlayer::pull(float *out, int frames)
{
    if (_ended.load(std::memory_order_relaxed))
        return 0;
    const int channels = _outFormat.channels;
    int written = 0;
    if (_stream == nullptr) {
        while (written < frames) {
            const int got = decode(out + static_cast<size_t>(written) * channels, frames - written);
            if (got <= 0)
                break;
            written += got;
        }
    } else {
        const int frameBytes = channels * static_cast<int>(sizeof(float));
        while (written < frames) {
            int wanted = frames - written;
            // Once the file is through, the song's converted length is known:
            // the padding that pushed its last samples out is not played.
            if (_decoderDry)
                wanted = static_cast<int>(std::min<std::uint64_t>(wanted, _convertedLeft));
            if (wanted <= 0)
                break;
            const int bytes
                = SDL_AudioStreamGet(_stream, out + static_cast<size_t>(written) * channels, wanted * frameBytes);
            if (bytes < 0)
                break;
            const int got = bytes / frameBytes;
            written += got;
            if (_decoderDry)
                _convertedLeft -= static_cast<std::uint64_t>(got);
            if (written >= frames)
                break;
            if (_decoderDry) {
                if (got > 0)
                    continue;
                // The resampler holds the last samples back until more come
                // or it is flushed; silence after them and a flush bring them
                // all out.
                if (_flushed)
                    break;
                std::fill(_chunk.begin(), _chunk.end(), 0.0f);
                SDL_AudioStreamPut(_stream, _chunk.data(), static_cast<int>(_chunk.size() * sizeof(float)));
                SDL_AudioStreamFlush(_stream);
                _flushed = true;
                continue;
            }
            const int decoded = decode(_chunk.data(), kChunkFrames);
            if (decoded > 0
                && SDL_AudioStreamPut(_stream, _chunk.data(), decoded * _info.channels * sizeof(float)) == 0) {
                _convertedTotal += static_cast<std::uint64_t>(decoded);
                continue;
            }
            _decoderDry = true;
            const std::uint64_t length = (_convertedTotal * static_cast<std::uint64_t>(_outFormat.rate)
                                             + static_cast<std::uint64_t>(_info.samplerate) / 2)
                / static_cast<std::uint64_t>(_info.samplerate);
            _convertedLeft = length > _convertedOut + static_cast<std::uint64_t>(written)
                ? length - _convertedOut - static_cast<std::uint64_t>(written)
                : 0;
        }
        _convertedOut += static_cast<std::uint64_t>(written);
    }

    // The song's own gain beneath the user's volume, one factor per song:
    // it changes exactly where one song's samples end and the next's begin.
    const float volume = _volume.load(std::memory_order_relaxed) * _gain.load(std::memory_order_relaxed);
    const size_t samples = static_cast<size_t>(written) * channels;
    for (size_t i = 0; i < samples; ++i)
        out[i] *= volume;

    if (written < frames) {
        _endedAt.store(_output->callbackCount(), std::memory_order_relaxed);
        _ended.store(true);
    }
    if (_progressCallback && written > 0)
        _progressCallback(static_cast<int>(_position.load(std::memory_order_relaxed)),
            static_cast<int>(_duration.load(std::memory_order_relaxed)));
    return written;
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
    _convertedTotal = 0;
    _convertedOut = 0;
    _convertedLeft = 0;
    _decoderDry = false;
    _flushed = false;
    withdrawn.store(false);
    _silentRun = 0;
    _deadAir.store(false);
    _deadAirLogged = false;
    _endedAt.store(0);
    _ended.store(false);
    _endLogged = false;
    _position.store(0.0f);
    result = PlayerResult::NoError;
    return true;
}

bool SdlSndfilePlayer::openConverter(const SdlAudioOutput::Format &to, QString &detail)
{
    _stream = SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(_info.channels), _info.samplerate, AUDIO_F32SYS,
        static_cast<Uint8>(to.channels), to.rate);
    if (_stream == nullptr) {
        detail = QString::fromUtf8(SDL_GetError());
        return false;
    }
    _chunk.assign(static_cast<size_t>(kChunkFrames) * _info.channels, 0.0f);
    // The first samples go in here, on the play thread: the stream sizes its
    // buffers for them, and the audio thread then reuses those.
    const int decoded = decode(_chunk.data(), kChunkFrames);
    if (decoded > 0 && SDL_AudioStreamPut(_stream, _chunk.data(), decoded * _info.channels * sizeof(float)) == 0)
        _convertedTotal += static_cast<std::uint64_t>(decoded);
    return true;
}

void SdlSndfilePlayer::closeDecoder()
{
    if (_stream) {
        SDL_FreeAudioStream(_stream);
        _stream = nullptr;
    }
    if (_file) {
        sf_close(_file);
        _file = nullptr;
    }
}
