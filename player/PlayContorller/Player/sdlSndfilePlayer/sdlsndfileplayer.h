#pragma once

#include "PlayContorller/Player/player.h"

#include <QCoreApplication>

#include <SDL_audio.h>
#include <sndfile.h>

#include <atomic>
#include <cstdint>

// Player on SDL2 output and libsndfile decoding. The file's format is found
// by content (WAV, FLAC, MP3, Ogg; files carry no extension) and decoded to
// 32-bit float at the file's own rate and channel count; SDL's audio thread
// pulls the frames through audioCallback, which applies the volume.
//
// SDL's audio subsystem is process-wide: every instance holds a reference on
// it, and all device enumeration, opening and closing is serialised by one
// process-wide lock (never taken on an audio thread).
class SdlSndfilePlayer final : public Player
{
    Q_DECLARE_TR_FUNCTIONS(SdlSndfilePlayer)

public:
    SdlSndfilePlayer();
    ~SdlSndfilePlayer() override;

    bool open(const QString &path, QString &error) override;
    bool play() override;
    bool stop() override;
    bool isPlaying() override;
    QStringList playbackDevices() override;

private:
    Q_DISABLE_COPY(SdlSndfilePlayer)

    static void audioCallback(void *userdata, Uint8 *stream, int len);
    void fill(float *out, int frames);

    bool openDecoder(const QString &path, PlayerResult &result, QString &detail);
    void closeDecoder();
    // Opens the output device named target (empty: the system default),
    // paused. Returns false with SDL's error text in detail.
    bool openDevice(const QString &target, QString &detail);
    void closeDevice();
    // The device to use: the chosen name when a device carries it, otherwise
    // the default (empty).
    QString chooseTarget(const QStringList &devices) const;

    // Decoder and format; written on the play thread only while no device
    // runs, read by the audio thread.
    SNDFILE *_file = nullptr;
    SF_INFO _info {};
    // Frames handed to the device; the audio thread's alone.
    std::uint64_t _framesPlayed = 0;
    std::atomic<bool> _ended { false };

    // Play thread only.
    SDL_AudioDeviceID _device = 0;
    QString _openTarget;
    bool _started = false;
    bool _endLogged = false;
};
