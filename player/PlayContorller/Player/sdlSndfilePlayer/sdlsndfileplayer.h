#pragma once

#include "PlayContorller/Loudness/songlevels.h"
#include "PlayContorller/Player/player.h"
#include "sdlaudiooutput.h"

#include <QCoreApplication>

#include <SDL_audio.h>
#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Player on SDL2 output and libsndfile decoding. The file's format is found
// by content (WAV, FLAC, MP3, Ogg; files carry no extension) and decoded to
// 32-bit float; SDL's audio thread pulls the frames through the output,
// converted (SDL's audio stream) when the output's rate or channels differ
// from the file's, with the volume applied.
//
// Made without an output, a player opens a device of its own in the file's
// format for its one song. Made with a shared output, it plays on that
// output's device, which stays open across songs, and can be queued behind
// the song playing there so that no silence comes between them.
//
// Given the song levels, a player plays its song at the gain that brings it
// to the target loudness (beneath the volume), ends it where its audible
// part ends, fades it out when it is cut short, and ends it when it goes
// silent for longer than the dead-air time (logged; the file then rests).
class SdlSndfilePlayer final : public Player, private SdlAudioSource
{
    Q_DECLARE_TR_FUNCTIONS(SdlSndfilePlayer)

public:
    SdlSndfilePlayer();
    explicit SdlSndfilePlayer(std::shared_ptr<SdlAudioOutput> output, std::shared_ptr<SongLevels> levels = nullptr);
    ~SdlSndfilePlayer() override;

    bool open(const QString &path, QString &error) override;
    bool play() override;
    bool stop() override;
    bool isPlaying() override;
    QStringList playbackDevices() override;
    bool maintainOutput() override;
    bool canPlayAfterCurrent() const override;
    bool playAfterCurrent(int crossfadeMs = 0) override;
    void withdraw() override;

    // The level applied to the open song; play thread.
    const SongLevels::Playback &playback() const { return _playback; }

private:
    Q_DISABLE_COPY(SdlSndfilePlayer)

    int pull(float *out, int frames) override;
    void told(SdlAudioEvent event, qint64 sample) override;
    // The song's length and lead in the output's frames, before it is
    // attached.
    void setTimeline(int crossfadeMs);
    // Reads decoded frames in the file's own format; 0 at the end.
    int decode(float *out, int frames);

    // Logs dead air once and lets the file rest.
    void noteDeadAir();
    // Whether the song's last samples have gone to the device.
    bool heardEnd() const;
    bool openDecoder(const QString &path, PlayerResult &result, QString &detail);
    bool openConverter(const SdlAudioOutput::Format &to, QString &detail);
    void closeDecoder();

    const bool _shared;
    std::shared_ptr<SdlAudioOutput> _output;
    std::shared_ptr<SongLevels> _levels;
    // Play thread: the open file and what is applied to it. The audio
    // thread reads _gain and the frame counts below, set before it plays.
    QString _path;
    SongLevels::Playback _playback;
    std::atomic<float> _gain { 1.0f };
    std::uint64_t _endFrame = 0; // 0: the whole file
    std::uint64_t _deadAirFrames = 0; // 0: not watched
    float _silence = 0.0f;
    // The audio thread's alone while the source plays: frames in a row
    // below the silence level; set when they ran past the dead-air time.
    std::uint64_t _silentRun = 0;
    std::atomic<bool> _deadAir { false };
    bool _deadAirLogged = false;

    // Decoder, converter and formats; written on the play thread only while
    // the output does not play this source, read by the audio thread.
    SNDFILE *_file = nullptr;
    SF_INFO _info {};
    SdlAudioOutput::Format _outFormat;
    SDL_AudioStream *_stream = nullptr;
    std::vector<float> _chunk;
    // The audio thread's alone while the source plays.
    std::uint64_t _framesPlayed = 0;
    // Converted songs: frames put into the converter, frames taken out of
    // it, and (once the file is through) frames still to come.
    std::uint64_t _convertedTotal = 0;
    std::uint64_t _convertedOut = 0;
    std::uint64_t _convertedLeft = 0;
    bool _decoderDry = false;
    bool _flushed = false;
    // The song is through, since the callback counted in _endedAt.
    std::atomic<bool> _ended { false };
    std::atomic<std::uint64_t> _endedAt { 0 };

    // Play thread only.
    bool _started = false;
    bool _endLogged = false;
};
