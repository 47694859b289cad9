// The peer connection's side of negotiation: which transceivers it offers and
// under which payload numbers it answers.

#include "call/engine_peer_connection.h"
#include "call/sdp_codecs.h"
#include "core/log.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

namespace halvern {

using engine::channel;
using engine::TrackKind;

namespace {

QString codecName(TrackKind kind)
{
    return kind == TrackKind::audio ? QStringLiteral("OPUS") : QStringLiteral("VP8");
}

int clockRate(TrackKind kind)
{
    return kind == TrackKind::audio ? 48000 : 90000;
}

// The offer's number for our codec of `kind`, or ours when it has none.
int payloadFor(TrackKind kind, const QList<MediaSection> &offer)
{
    for (const MediaSection &section : offer) {
        if (section.kind != engine::nameOf(kind))
            continue;
        if (const std::optional<int> payload = section.payloadOf(codecName(kind), clockRate(kind)))
            return *payload;
    }
    return engine::defaultPayload(kind);
}

} // namespace

int engine::defaultPayload(TrackKind kind)
{
    return kind == TrackKind::audio ? 111 : 96;
}

GstCaps *engine::codecCaps(TrackKind kind, int payload)
{
    if (kind == TrackKind::audio)
        return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                   "OPUS", "payload", G_TYPE_INT, payload, "clock-rate", G_TYPE_INT, 48000,
                                   "encoding-params", G_TYPE_STRING, "2", "useinbandfec", G_TYPE_STRING, "1", nullptr);
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "VP8", "payload", G_TYPE_INT, payload, "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack",
                               G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
}

// webrtcbin pairs an offered line with a transceiver only when the payload
// numbers agree, and a sender's numbers are fixed by its first packets: each
// sender starts with the numbers of the description it first takes part in.
void EnginePeerConnectionSeam::attachSenders(const QString *offer)
{
    if (!m_localStream)
        return;
    const auto stream = std::exchange(m_localStream, nullptr);
    const QList<MediaSection> sections = offer ? mediaSectionsOf(*offer) : QList<MediaSection>();
    for (const auto &tracks : {stream->audioTracks(), stream->videoTracks()}) {
        for (const auto &track : tracks) {
            const int payload = payloadFor(track->kind(), sections);
            if (payload != engine::defaultPayload(track->kind()))
                log(QStringLiteral("sending under the offer's payload kind=%1 payload=%2")
                        .arg(engine::nameOf(track->kind()))
                        .arg(payload),
                    channel);
            addSender(track, payload);
        }
    }
    // An answer has the offer's lines; an offer always has a video line.
    if (!offer && stream->videoTracks().isEmpty())
        addReceiveOnlyVideo();
}

// Without a camera we still offer a video line, so the peer's camera reaches us.
void EnginePeerConnectionSeam::addReceiveOnlyVideo()
{
    GstCaps *caps = engine::codecCaps(TrackKind::video, engine::defaultPayload(TrackKind::video));
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(m_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &transceiver);
    gst_caps_unref(caps);
    if (!transceiver)
        throw std::runtime_error("could not add the receive-only video line");
    gst_object_unref(transceiver);
}

} // namespace halvern
