#pragma once

#include "call/engine_media.h"
#include "call/webrtc_api.h"

#include <memory>

namespace halvern {

// Shows the first video track of a stream in a texture of the frame registry.
class EngineVideoRenderer : public VideoRenderer {
public:
    EngineVideoRenderer();
    ~EngineVideoRenderer() override;

    QCoro::Task<> initialize() override;
    void setStream(std::shared_ptr<MediaStreamHandle> stream) override;
    QCoro::Task<> dispose() override;
    std::optional<qint64> textureId() const override { return m_textureId; }

private:
    class FrameSink;

    void detach();

    std::optional<qint64> m_textureId;
    std::shared_ptr<FrameSink> m_sink;
    std::shared_ptr<engine::MediaStream> m_source;
    int m_consumer = 0;
};

} // namespace halvern
