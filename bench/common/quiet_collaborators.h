#pragma once

// Collaborators of the application state that a benchmark does not measure:
// no media engine, no sound, no badge.

#include "call/webrtc_api.h"
#include "notifications/badge_api.h"
#include "notifications/sound_api.h"

#include <stdexcept>

namespace halvern::bench {

class NoMedia final : public WebRtcApi {
public:
    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool) override
    {
        throw std::runtime_error("no media in benchmarks");
    }
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer>) override
    {
        throw std::runtime_error("no media in benchmarks");
    }
    std::shared_ptr<VideoRenderer> createVideoRenderer() override { return nullptr; }
};

class CountingSound final : public SoundApi {
public:
    void play(Sound) override { ++plays; }
    void loop(Sound) override {}
    void stopLoop() override {}
    int plays = 0;
};

class CountingBadge final : public BadgeApi {
public:
    void setUnread(int count) override { last = count; }
    void requestAttention() override {}
    int last = 0;
};

} // namespace halvern::bench
