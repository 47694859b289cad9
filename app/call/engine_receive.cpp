/*
 * Handles the streams webrtcbin exposes from the peer. onPadAdded runs for each new pad and hands
 * src pads to receive, which builds a decoding bin: Opus audio goes through voice processing to a
 * sound output, VP8 video through an appsink into a MediaTrack, anything else into a fakesink.
 * Each played track is recorded by SSRC for the stats and added to the shared remote stream, which
 * is then reported on the GUI thread. onElementAdded tunes jitter buffers and ICE sinks as they
 * appear and passes every element to the send feedback.
 */
#include "call/engine_peer_connection.h"

#include "call/engine_feedback.h"
#include "call/engine_streams.h"
#include "call/handshake_redundancy.h"
#include "call/sound_devices.h"
#include "core/errors.h"
#include "core/log.h"

#include <gst/app/gstappsink.h>

#include <functional>
#include <stdexcept>

// The receiving side of a peer connection: the tracks the peer sends, decoded
// on GStreamer's streaming threads and reported to the GUI thread.

namespace halvern {

using engine::channel;
using engine::TrackKind;

namespace {

// In-order packets a jitter buffer waits for before it starts passing packets on.
constexpr guint fastStartPackets = 2;

// The bin ends without a sink: receive links it to the audio output, which stays outside the bin.
const char *const audioReceiver =
    "queue ! rtpopusdepay ! opusdec plc=true use-inband-fec=true ! audioconvert ! audioresample";
// The appsink hands frames on as soon as they are decoded and keeps at most two, dropping the
// oldest when the consumer lags; the caps filter makes every frame I420.
const char *const videoReceiver = "queue ! rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec ! "
                                  "videoconvert ! video/x-raw,format=I420 ! "
                                  "appsink name=frames sync=false max-buffers=2 drop=true enable-last-sample=false";

// GST_AUDIOSINK names the sink when set (tests use fakesink); else the
// system's default output, followed (sound_devices). A call never fails for
// want of speakers: a sink that cannot be made gives way to a fake one.
GstElement *makeAudioOutput()
{
    // An unset or empty variable means the system output; an unknown factory name falls back to
    // fakesink.
    const QByteArray chosen = qgetenv("GST_AUDIOSINK");
    if (chosen.isEmpty())
        return engine::makeSoundOutput();
    GstElement *sink = gst_element_factory_make(chosen.constData(), nullptr);
    if (!sink)
        sink = engine::makeElement("fakesink");
    return sink;
}

// Owned by the appsink's callbacks and deleted by freeIncomingVideo; the counter is the same one
// m_inbound holds for the stats.
struct IncomingVideo {
    std::shared_ptr<engine::MediaTrack> track;
    std::shared_ptr<std::atomic<qint64>> framesDecoded;
    std::function<void()> firstDecoded;
};

// Runs on the appsink's streaming thread for each frame; since the counter starts at 0,
// firstDecoded runs once, for the first frame. A missing sample ends the stream.
GstFlowReturn onDecodedFrame(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    auto *incoming = static_cast<IncomingVideo *>(data);
    if (++*incoming->framesDecoded == 1)
        incoming->firstDecoded();
    incoming->track->deliver(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void freeIncomingVideo(gpointer data)
{
    delete static_cast<IncomingVideo *>(data);
}

} // namespace

// The jitter buffers hold the first packets for their whole latency before
// passing any on: start as soon as a few arrive in order.
void EnginePeerConnectionSeam::onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer feedback)
{
    // Elements are matched by factory name; an element without a factory gets no tuning.
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && qstrcmp(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0)
        g_object_set(element, "faststart-min-packets", fastStartPackets, nullptr);
    if (factory && qstrcmp(GST_OBJECT_NAME(factory), "nicesink") == 0)
        engine::sendHandshakeTwice(element);
    // Every element added anywhere in the pipeline reaches the feedback, whatever its factory.
    static_cast<engine::SendFeedback *>(feedback)->elementAdded(element);
}

void EnginePeerConnectionSeam::onPadAdded(GstElement *, GstPad *pad, gpointer self)
{
    // Only src pads carry media from the peer.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto *seam = static_cast<EnginePeerConnectionSeam *>(self);
    // Exceptions must not leave a GStreamer callback, so a failure is logged on the GUI thread and
    // the pad stays unlinked.
    try {
        seam->receive(pad);
    } catch (...) {
        const QString line = QLatin1String("receiving a remote track failed: ") + errorText(std::current_exception());
        engine::toGuiThread([line] { log(line, channel); });
    }
}

// Streaming thread: decode what arrives on `pad` and report the track.
void EnginePeerConnectionSeam::receive(GstPad *pad)
{
    // The pad may have no caps set yet; the query then gives the caps it can produce.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const QString media = QString::fromUtf8(gst_structure_get_string(structure, "media"));
    // The encoding is uppercased, so "vp8" and "VP8" match alike; a missing field gives an empty
    // string and the else branch.
    const QString encoding = QString::fromUtf8(gst_structure_get_string(structure, "encoding-name")).toUpper();
    guint ssrc = 0;
    const bool haveSsrc = gst_structure_get_uint(structure, "ssrc", &ssrc);
    gst_caps_unref(caps);

    TrackKind kind;
    GstElement *bin = nullptr;
    GstElement *output = nullptr; // the audio sink, outside the bin
    // Shared with m_inbound for the stats; only the video appsink callback counts frames.
    auto frames = std::make_shared<std::atomic<qint64>>(0);
    auto track = std::shared_ptr<engine::MediaTrack>();
    // Marked for every src pad, including tracks that end in the fakesink.
    markStep(QLatin1String("first-rtp-") + media, m_who);
    if (media == QLatin1String("audio") && encoding == QLatin1String("OPUS")) {
        kind = TrackKind::audio;
        bin = engine::parseBin(audioReceiver);
        output = m_voice.playbackOutput(makeAudioOutput());
    } else if (media == QLatin1String("video") && encoding == QLatin1String("VP8")) {
        kind = TrackKind::video;
        bin = engine::parseBin(videoReceiver);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "frames");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onDecodedFrame;
        track = std::make_shared<engine::MediaTrack>(kind);
        // The track is made before the callbacks, so the appsink's IncomingVideo holds it from the
        // first frame on.
        gst_app_sink_set_callbacks(
            GST_APP_SINK(sink), &callbacks,
            new IncomingVideo{track, frames, [who = m_who] { markStep(QStringLiteral("first-frame-decoded"), who); }},
            freeIncomingVideo);
        gst_object_unref(sink);
    } else {
        // The controller tells the user; the packets go nowhere rather than
        // stall the session on an unlinked pad.
        bin = engine::parseBin("fakesink sync=false async=false");
        gst_bin_add(GST_BIN(m_pipeline.get()), bin);
        gst_element_sync_state_with_parent(bin);
        GstPad *sink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        engine::toGuiThread([line = QLatin1String("remote track not played, media=") + media
                                    + QLatin1String(" encoding=") + encoding] { log(line, channel); });
        return;
    }
    if (!track)
        track = std::make_shared<engine::MediaTrack>(kind);

    // Downstream elements are added, linked and set playing before the webrtcbin pad is linked, so
    // the first packets meet running elements.
    gst_bin_add(GST_BIN(m_pipeline.get()), bin);
    if (output) {
        gst_bin_add(GST_BIN(m_pipeline.get()), output);
        if (!gst_element_link(bin, output))
            throw std::runtime_error("could not link the audio output");
        gst_element_sync_state_with_parent(output);
    }
    gst_element_sync_state_with_parent(bin);
    GstPad *binPad = gst_element_get_static_pad(bin, "sink");
    const GstPadLinkReturn linked = gst_pad_link(pad, binPad);
    gst_object_unref(binPad);
    if (GST_PAD_LINK_FAILED(linked))
        throw std::runtime_error("could not link the remote " + engine::nameOf(kind).toStdString() + " track");

    // A pad whose caps carry no SSRC plays but is not matched in the stats.
    if (haveSsrc) {
        QMutexLocker lock(&m_mutex);
        m_inbound[ssrc] = engine::InboundTrack{kind, frames};
    }
    // Every track joins the same remote stream; each report wraps it in a new
    // EngineRemoteMediaStream.
    m_remote->addTrack(track);
    engine::toGuiThread([weak = weak_from_this(), remote = m_remote] {
        const auto seam = weak.lock();
        if (seam && seam->onRemoteStream)
            seam->onRemoteStream(std::make_shared<EngineRemoteMediaStream>(remote));
    });
}

} // namespace halvern
