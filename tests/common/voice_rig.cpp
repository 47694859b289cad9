/*
 * Decodes audio files into 48 kHz mono samples, builds test signals from them, and drives one call
 * side's voice paths frame by frame. VoiceRig's constructor puts a capture bin and a playback
 * branch in one pipeline. The capture bin ends in an appsink whose callback appends every
 * encoded-side sample to m_encoded. feed gives each branch a source pad of the rig's own, and run
 * pushes 10 ms frames through both pads from the calling thread. run returns whatever the callback
 * has collected by the time the last push returns.
 */
#include "common/voice_rig.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace halvern::testing {

namespace {

// The one format every path uses. It is both the decoder's output caps and the caps event on the
// fed pads, so one voiceFrame of 480 samples is exactly 10 ms.
const char *const rawVoice = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

// Maps the buffer read-only and appends its bytes as 16-bit samples; a 960-byte buffer adds 480
// samples.
void append(Samples &to, GstSample *sample)
{
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const auto *data = reinterpret_cast<const qint16 *>(map.data);
    to.insert(to.end(), data, data + map.size / sizeof(qint16));
    gst_buffer_unmap(buffer, &map);
}

// new_sample callback; `data` is the rig's m_encoded. A null pull is reported as end of stream.
GstFlowReturn onEncoderSample(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    append(*static_cast<Samples *>(data), sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The error is cleared on success as well, since the parser can return an element and still set an
// error.
GstElement *parse(const QByteArray &description)
{
    GError *error = nullptr;
    GstElement *element = gst_parse_launch(description.constData(), &error);
    if (!element) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
    // Reached only when an element was built, so nothing leaks on this path.
    g_clear_error(&error);
    return element;
}

} // namespace

Samples decodeVoice(const QString &path)
{
    engine::ensureInitialized();
    GstElement *pipeline = parse("filesrc location=\"" + path.toUtf8()
                                 + "\" ! decodebin ! audioconvert ! "
                                   "audioresample ! "
                                 + rawVoice + " ! appsink name=out sync=false");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Samples samples;
    bool failed = false;
    // Drains the appsink on this thread until end of stream, because sync=false lets decoding run
    // as fast as it can.
    while (!failed && !gst_app_sink_is_eos(GST_APP_SINK(sink))) {
        if (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND)) {
            append(samples, sample);
            gst_sample_unref(sample);
        } else if (GstMessage *error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            gst_message_unref(error);
            failed = true;
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // An unreadable file and a file that decodes to nothing both throw.
    if (failed || samples.empty())
        throw std::runtime_error("could not read audio from " + path.toStdString());
    return samples;
}

// Example: source {1000, -2000}, at 3, gain 0.5, length 4 gives {0, 0, 0, 500}; the second sample
// would land past `length` and is dropped. Scaled values are rounded and clamped to the 16-bit
// range.
Samples placed(const Samples &source, std::size_t at, double gain, std::size_t length)
{
    Samples out(length, 0);
    for (std::size_t i = 0; i < source.size() && at + i < length; ++i)
        out[at + i] = qint16(std::clamp(std::lround(source[i] * gain), -32768L, 32767L));
    return out;
}

// Sums in int and clamps, so 30000 + 10000 gives 32767 instead of wrapping. The output has a's
// length.
Samples mixed(const Samples &a, const Samples &b)
{
    Samples out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = qint16(std::clamp(int(a[i]) + int(b[i]), -32768, 32767));
    return out;
}

VoiceRig::VoiceRig(bool processing, int speakerLatencyMs)
{
    // Sinks the floating reference so the destructor's unref is what releases the pipeline.
    m_pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("voice")));
    const QByteArray stage = processing ? m_voice.captureStage() : QByteArray();
    if (processing && stage.isEmpty())
        throw std::runtime_error("webrtcdsp is missing");
    // TRUE ghosts the unlinked sink pad of the first element as the bin's "sink", which feed looks
    // up. Without processing the bin is only the appsink.
    m_capture = gst_parse_bin_from_description((stage + "appsink name=encoder sync=false async=false").constData(),
                                               TRUE, nullptr);
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(m_capture), "encoder");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onEncoderSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(encoder), &callbacks, &m_encoded, nullptr);
    gst_object_unref(encoder);

    // sync and async off, so frames are not held to the clock and the pipeline reaches PLAYING
    // without prerolling.
    GstElement *speakers = gst_element_factory_make("fakesink", nullptr);
    g_object_set(speakers, "sync", FALSE, "async", FALSE, nullptr);
    GstElement *playback = processing ? m_voice.playbackOutput(speakers) : speakers;
    gst_bin_add_many(GST_BIN(m_pipeline), m_capture, playback, nullptr);
    m_farPad = feed(playback, "far");
    m_microphonePad = feed(m_capture, "microphone");
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    // What a live pipeline distributes on its own.
    gst_element_send_event(m_pipeline, gst_event_new_latency(GstClockTime(speakerLatencyMs) * GST_MSECOND));
}

VoiceRig::~VoiceRig()
{
    // Stopping first ends streaming, so the callback no longer writes into m_encoded while members
    // are destroyed.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_farPad);
    gst_object_unref(m_microphonePad);
    gst_object_unref(m_pipeline);
}

GstElement *VoiceRig::canceller() const
{
    // The caller owns the returned reference.
    return gst_bin_get_by_name(GST_BIN(m_capture), "canceller");
}

// A source pad of our own linked to `into`, pushed to from the calling thread.
GstPad *VoiceRig::feed(GstElement *into, const char *name)
{
    GstPad *pad = gst_pad_new(name, GST_PAD_SRC);
    gst_object_ref_sink(pad);
    GstPad *sink = gst_element_get_static_pad(into, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    gst_pad_set_active(pad, TRUE);
    // Stream-start, caps, then a time segment from zero: the sticky events a pad needs before its
    // first buffer. Later buffer timestamps count from that segment.
    gst_pad_push_event(pad, gst_event_new_stream_start(name));
    GstCaps *caps = gst_caps_from_string(rawVoice);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
    return pad;
}

void VoiceRig::push(GstPad *pad, const qint16 *samples, int step)
{
    const gsize size = voiceFrame * sizeof(qint16);
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, samples, size);
    // Step 3 gets timestamp 30 ms.
    GST_BUFFER_PTS(buffer) = GstClockTime(step) * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    if (gst_pad_push(pad, buffer) != GST_FLOW_OK)
        throw std::runtime_error("the voice paths refused a frame");
}

Samples VoiceRig::run(const Samples &far, const Samples &microphone)
{
    // Cleared so each run returns only its own output.
    m_encoded.clear();
    // Whole frames only: 1000 and 1200 samples give 2 steps, and the last 40 samples of the
    // shorter input are never pushed.
    const int steps = int(std::min(far.size(), microphone.size()) / voiceFrame);
    for (int step = 0; step < steps; ++step) {
        push(m_farPad, far.data() + step * voiceFrame, step);
        push(m_microphonePad, microphone.data() + step * voiceFrame, step);
    }
    return m_encoded;
}

} // namespace halvern::testing
