/*
 * Drives a GStreamer webrtcbin as the remote side of a call. The constructor starts a pipeline
 * that feeds live test audio and video into it. call makes and sends the offer, and receive
 * applies the answer and remote candidates; each signal answered through a promise is waited on in
 * place. Local candidates arrive on a GStreamer thread and are queued under the mutex until
 * flushCandidates sends them. Each received media pad gets a fakesink and a probe that counts
 * buffers and records the RTP payload type by media into atomics the getters read.
 */
#include "foreign_peer.h"

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

namespace halvern::testing {

namespace {

// The payload numbers are set both on the payloaders and in the caps before webrtcbin, so the
// offer carries Opus as 109 and VP8 as 120; max-bundle puts both media on one transport.
const char *const description =
    "webrtcbin name=peer bundle-policy=max-bundle latency=50 "
    "audiotestsrc is-live=true volume=0.1 ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=109 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=109 ! peer. "
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! videoconvert ! "
    "vp8enc deadline=1 keyframe-max-dist=30 ! rtpvp8pay pt=120 ! "
    "application/x-rtp,media=video,encoding-name=VP8,payload=120 ! peer.";

GstStructure *await(GstElement *webrtc, const char *signal, gpointer argument)
{
    // Blocks until webrtcbin answers the promise; the reply belongs to the promise, so it is
    // copied before the unref and the caller frees the copy. Null when there was no reply.
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, signal, argument, promise);
    gst_promise_wait(promise);
    const GstStructure *reply = gst_promise_get_reply(promise);
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(promise);
    return copy;
}

void apply(GstElement *webrtc, const char *signal, GstWebRTCSDPType type, const QString &text)
{
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(text.toUtf8().constData(), &sdp);
    // The session description takes over sdp, so freeing the description also frees the parsed
    // message.
    GstWebRTCSessionDescription *description = gst_webrtc_session_description_new(type, sdp);
    if (GstStructure *reply = await(webrtc, signal, description))
        gst_structure_free(reply);
    gst_webrtc_session_description_free(description);
}

} // namespace

ForeignPeer::ForeignPeer(Send send) : m_send(std::move(send))
{
    GError *error = nullptr;
    m_pipeline = gst_parse_launch(description, &error);
    if (!m_pipeline)
        throw std::runtime_error(error ? error->message : "no pipeline");
    // gst_parse_launch can return a pipeline together with a recoverable error, so the error is
    // cleared on success too.
    g_clear_error(&error);
    m_webrtc = gst_bin_get_by_name(GST_BIN(m_pipeline), "peer");
    // Handlers receive this as data, which lets the destructor disconnect them all by that
    // pointer.
    g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(onPadAdded), this);
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
}

ForeignPeer::~ForeignPeer()
{
    // Stopping the pipeline first ends its streaming threads, so no probe or candidate callback
    // runs while the handlers are removed and the references dropped.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(m_webrtc, this);
    gst_object_unref(m_webrtc);
    gst_object_unref(m_pipeline);
}

void ForeignPeer::call()
{
    GstStructure *reply = await(m_webrtc, "create-offer", nullptr);
    GstWebRTCSessionDescription *offer = nullptr;
    if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr))
        throw std::runtime_error("the foreign peer made no offer");
    gst_structure_free(reply);
    // Setting the local description starts gathering; candidates wait in m_candidates until
    // flushCandidates, so the offer always goes out ahead of them.
    if (GstStructure *set = await(m_webrtc, "set-local-description", offer))
        gst_structure_free(set);
    gchar *text = gst_sdp_message_as_text(offer->sdp);
    m_send(Offer{QString::fromUtf8(text)});
    g_free(text);
    gst_webrtc_session_description_free(offer);
}

void ForeignPeer::receive(const SignalingMessage &message)
{
    // Only Answer and Ice are acted on; an Ice with empty candidate text is skipped and a missing
    // m-line index is taken as 0.
    if (const auto *answer = std::get_if<Answer>(&message))
        apply(m_webrtc, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer->sdp);
    else if (const auto *ice = std::get_if<Ice>(&message); ice && !ice->candidate.isEmpty())
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(ice->sdpMLineIndex.value_or(0)),
                              ice->candidate.toUtf8().constData());
}

void ForeignPeer::flushCandidates()
{
    QList<Ice> candidates;
    {
        QMutexLocker lock(&m_mutex);
        // The swap keeps the lock short and m_send outside it; candidates gathered meanwhile wait
        // for the next flush.
        candidates.swap(m_candidates);
    }
    for (const Ice &candidate : candidates)
        m_send(candidate);
}

bool ForeignPeer::ready() const
{
    // Counts webrtcbin sink pads with negotiated caps; with one audio and one video branch, 2
    // means both have them.
    int withCaps = 0;
    GstIterator *pads = gst_element_iterate_sink_pads(m_webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        withCaps += gst_pad_has_current_caps(GST_PAD(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return withCaps == 2;
}

bool ForeignPeer::connected() const
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(m_webrtc, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

void ForeignPeer::onCandidate(GstElement *, guint line, gchar *candidate, gpointer self)
{
    auto *peer = static_cast<ForeignPeer *>(self);
    QMutexLocker lock(&peer->m_mutex);
    // Runs on a GStreamer thread, hence the lock; the mid is left empty and only the m-line index
    // is carried.
    peer->m_candidates.append(Ice{QString::fromUtf8(candidate), std::nullopt, qint64(line)});
}

void ForeignPeer::onPadAdded(GstElement *, GstPad *pad, gpointer self)
{
    // pad-added also fires for webrtcbin's own sink pads; only source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto *peer = static_cast<ForeignPeer *>(self);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    // With sync and async off the sink neither waits on the clock nor holds back the pipeline's
    // state change.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(peer->m_pipeline), sink);
    // The pipeline is already playing, so the new sink has to be raised to its state by hand.
    gst_element_sync_state_with_parent(sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countPacket, peer, nullptr);
}

GstPadProbeReturn ForeignPeer::countPacket(GstPad *pad, GstPadProbeInfo *info, gpointer self)
{
    auto *peer = static_cast<ForeignPeer *>(self);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return GST_PAD_PROBE_OK;
    // The media kind comes from the pad's RTP caps; anything not audio is counted as video.
    const bool audio = g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"), "audio") == 0;
    gst_caps_unref(caps);
    guint8 header[2];
    // The second RTP header byte holds the marker bit on top and the payload type below it, so
    // masking drops the marker: 0xF8 gives 120.
    if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, header, 2) == 2)
        (audio ? peer->m_audioPayload : peer->m_videoPayload) = header[1] & 0x7f;
    // Counted even when the header couldn't be read.
    ++(audio ? peer->m_audioPackets : peer->m_videoPackets);
    return GST_PAD_PROBE_OK;
}

} // namespace halvern::testing
