/*
 * Adapts engine streams to the call layer's LocalMediaStream and RemoteMediaStream interfaces.
 * Each class also implements EngineStreamHandle, which code holding only the generic handle
 * reaches by dynamic_cast to get the underlying engine::MediaStream. The local handle hands out
 * its CaptureStream as that base type.
 */
#pragma once

#include "call/engine_media.h"
#include "call/webrtc_api.h"

#include <memory>

namespace halvern {

// Both stream handles give the renderer and the peer connection their engine stream.
class EngineStreamHandle {
public:
    virtual ~EngineStreamHandle() = default;
    virtual std::shared_ptr<engine::MediaStream> engineStream() const = 0;
};

class EngineLocalMediaStream : public LocalMediaStream, public EngineStreamHandle {
public:
    explicit EngineLocalMediaStream(std::shared_ptr<engine::CaptureStream> stream);

    bool hasVideo() const override;
    void setAudioMuted(bool muted) override;
    void setVideoEnabled(bool enabled) override;
    QCoro::Task<> dispose() override;
    std::shared_ptr<engine::MediaStream> engineStream() const override { return m_stream; }

private:
    // Kept as CaptureStream rather than the base type because dispose needs release.
    std::shared_ptr<engine::CaptureStream> m_stream;
};

class EngineRemoteMediaStream : public RemoteMediaStream, public EngineStreamHandle {
public:
    explicit EngineRemoteMediaStream(std::shared_ptr<engine::MediaStream> stream);

    bool hasVideo() const override;
    std::shared_ptr<engine::MediaStream> engineStream() const override { return m_stream; }

private:
    std::shared_ptr<engine::MediaStream> m_stream;
};

} // namespace halvern
