#include "call/engine_voice.h"

#include "core/log.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace halvern::engine {

namespace {

const char *const voiceCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

bool pluginPresent()
{
    GstElementFactory *canceller = gst_element_factory_find("webrtcdsp");
    GstElementFactory *probe = gst_element_factory_find("webrtcechoprobe");
    const bool present = canceller && probe;
    if (canceller)
        gst_object_unref(canceller);
    if (probe)
        gst_object_unref(probe);
    if (!present) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            log(QStringLiteral("voice processing unavailable reason=no-webrtcdsp: calls run without echo "
                               "cancellation"),
                channel);
        });
    }
    return present;
}

} // namespace

VoiceProcessing::VoiceProcessing()
{
    if (!pluginPresent())
        return;
    static std::atomic<int> calls = 0;
    m_probeName = "halvern-echo-probe-" + QByteArray::number(++calls);
    m_probe.reset(GST_ELEMENT(gst_object_ref_sink(makeElement("webrtcechoprobe", m_probeName.constData()))));
}

// The probe lines the played audio up with the captured by the pipeline's
// timing (a frame plays its latency after its timestamp; captured audio is
// stamped on arrival), and the canceller finds an echo from then to about
// 60 ms later. Delay-agnostic mode finds no other delay with Debian's
// library, and would drop that timing.
QByteArray VoiceProcessing::captureStage() const
{
    if (!available())
        return {};
    return QByteArray("audioconvert ! audioresample ! ") + voiceCaps
           + " ! webrtcdsp name=canceller probe=" + m_probeName
           + " echo-cancel=true delay-agnostic=false noise-suppression=true gain-control=true high-pass-filter=true "
             "voice-detection=false ! ";
}

GstElement *VoiceProcessing::playbackOutput(GstElement *sink)
{
    {
        QMutexLocker lock(&m_mutex);
        if (!available() || m_probePlaced)
            return sink;
        m_probePlaced = true;
    }
    GstElement *bin = gst_bin_new(nullptr);
    GstElement *filter = makeElement("capsfilter");
    GstCaps *caps = gst_caps_from_string(voiceCaps);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The sink may want another format; converters in passthrough cost nothing.
    GstElement *convert = makeElement("audioconvert");
    GstElement *resample = makeElement("audioresample");
    gst_bin_add_many(GST_BIN(bin), filter, m_probe.get(), convert, resample, sink, nullptr);
    if (!gst_element_link_many(filter, m_probe.get(), convert, resample, sink, nullptr)) {
        gst_object_unref(gst_object_ref_sink(bin));
        throw std::runtime_error("could not link the echo probe");
    }
    GstPad *target = gst_element_get_static_pad(filter, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
    gst_object_unref(target);
    return bin;
}

} // namespace halvern::engine
