/*
 * Renders a stream's video into a frame-registry texture. initialize registers the texture id and
 * creates the FrameSink. setStream then adds a video consumer to the engine stream, whose callback
 * passes each sample to the sink on the streaming thread. The sink converts the sample to BGRx
 * inside a QImage and publishes it under the texture id, reusing the image the registry returns.
 * detach removes the consumer. dispose and the destructor both detach and unregister the texture.
 * The consumer callback shares ownership of the sink, so a frame already in flight can still reach
 * it after dispose.
 */
#include "call/engine_video_renderer.h"

#include "call/engine_streams.h"
#include "core/errors.h"
#include "core/log.h"
#include "frame_registry.h"

#include <QImage>
#include <QMutex>

#include <gst/video/video.h>

#include <stdexcept>

namespace halvern {

// Streaming thread: turns I420 frames into images for the registry.
class EngineVideoRenderer::FrameSink {
public:
    explicit FrameSink(qint64 textureId) : m_textureId(textureId) {}
    ~FrameSink()
    {
        if (m_converter)
            gst_video_converter_free(m_converter);
    }

    void present(GstSample *sample)
    {
        GstVideoInfo in;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (!buffer || !gst_video_info_from_caps(&in, gst_sample_get_caps(sample)))
            return;
        QMutexLocker lock(&m_mutex);
        // The converter is rebuilt only when the input format, size or timing changes, so a steady
        // stream pays the setup cost once.
        if (!m_converter || !gst_video_info_is_equal(&in, &m_in)) {
            if (m_converter)
                gst_video_converter_free(m_converter);
            m_in = in;
            // The output keeps the input's size, frame rate and pixel aspect ratio and changes
            // only the format: BGRx is the byte layout of QImage::Format_RGB32 on little-endian
            // hosts.
            gst_video_info_set_format(&m_out, GST_VIDEO_FORMAT_BGRx, GST_VIDEO_INFO_WIDTH(&in),
                                      GST_VIDEO_INFO_HEIGHT(&in));
            GST_VIDEO_INFO_FPS_N(&m_out) = GST_VIDEO_INFO_FPS_N(&in);
            GST_VIDEO_INFO_FPS_D(&m_out) = GST_VIDEO_INFO_FPS_D(&in);
            GST_VIDEO_INFO_PAR_N(&m_out) = GST_VIDEO_INFO_PAR_N(&in);
            GST_VIDEO_INFO_PAR_D(&m_out) = GST_VIDEO_INFO_PAR_D(&in);
            m_converter = gst_video_converter_new(&m_in, &m_out, nullptr);
        }
        // If the converter cannot be created, the frame is dropped; the next frame tries again
        // because m_converter is still null.
        if (!m_converter)
            return;
        GstVideoFrame source;
        if (!gst_video_frame_map(&source, &m_in, buffer, GST_MAP_READ))
            return;
        // A fresh image per frame would cost an allocation and its page faults.
        QImage image = std::move(m_spare);
        const QSize size(GST_VIDEO_INFO_WIDTH(&m_out), GST_VIDEO_INFO_HEIGHT(&m_out));
        // A non-detached image shares its pixels with another QImage, such as one being painted,
        // so writing into it would change that frame; a new image is allocated instead.
        if (image.size() != size || !image.isDetached())
            image = QImage(size, QImage::Format_RGB32);
        // The target frame is built by hand around the image's own bits and stride, so the
        // converter writes straight into the QImage with no extra copy.
        GstVideoFrame target{};
        target.info = m_out;
        target.data[0] = image.bits();
        target.info.stride[0] = int(image.bytesPerLine());
        target.info.offset[0] = 0;
        gst_video_converter_frame(m_converter, &source, &target);
        gst_video_frame_unmap(&source);
        // publish hands back the texture's previous image.
        QImage replaced = FrameRegistry::instance().publish(m_textureId, std::move(image));
        // A view still painting the replaced frame keeps it; the next frame
        // then takes a new image.
        m_spare = std::move(replaced);
    }

private:
    const qint64 m_textureId;
    QMutex m_mutex;
    GstVideoInfo m_in{};
    GstVideoInfo m_out{};
    GstVideoConverter *m_converter = nullptr;
    QImage m_spare; // the frame the registry gave back, drawn into next
};

EngineVideoRenderer::EngineVideoRenderer()
{
    engine::ensureInitialized();
}

// Does the same as dispose, in case dispose was never called.
EngineVideoRenderer::~EngineVideoRenderer()
{
    detach();
    if (m_textureId)
        FrameRegistry::instance().unregisterTexture(*m_textureId);
}

QCoro::Task<> EngineVideoRenderer::initialize()
{
    // A second call keeps the existing id and sink.
    if (!m_textureId) {
        m_textureId = FrameRegistry::instance().registerTexture();
        m_sink = std::make_shared<FrameSink>(*m_textureId);
    }
    co_return;
}

void EngineVideoRenderer::setStream(std::shared_ptr<MediaStreamHandle> stream)
{
    // Failures are logged, never thrown. Because the old stream is detached first, a null stream
    // or any error leaves the renderer attached to nothing.
    try {
        detach();
        if (!stream)
            return;
        const auto *handle = dynamic_cast<const EngineStreamHandle *>(stream.get());
        if (!handle)
            throw ArgumentError(QStringLiteral("not a stream of this engine"));
        // setStream needs initialize to have run first, because the consumer needs the sink.
        if (!m_sink)
            throw std::logic_error("the renderer is not initialized");
        m_source = handle->engineStream();
        m_consumer = m_source->addVideoConsumer([sink = m_sink](GstSample *sample) { sink->present(sample); });
    } catch (...) {
        log(QLatin1String("setting the renderer stream failed: ") + errorText(std::current_exception()),
            engine::channel);
    }
}

void EngineVideoRenderer::detach()
{
    if (m_source)
        m_source->removeVideoConsumer(m_consumer);
    m_source.reset();
    m_consumer = 0;
}

QCoro::Task<> EngineVideoRenderer::dispose()
{
    detach();
    if (m_textureId)
        FrameRegistry::instance().unregisterTexture(*m_textureId);
    m_textureId.reset();
    m_sink.reset();
    co_return;
}

} // namespace halvern
