#pragma once

#include "call/engine_media.h"
#include "call/webrtc_api.h"

#include <atomic>
#include <map>
#include <memory>

namespace halvern::engine {

// What the adapter knows of one received RTP stream from the pad it added:
// its media kind and, for video, the frames it decoded.
struct InboundTrack {
    TrackKind kind;
    std::shared_ptr<std::atomic<qint64>> framesDecoded;
};
using InboundTracks = std::map<quint32, InboundTrack>; // by ssrc

// webrtcbin's reply to "get-stats" as reports with W3C member names
// ("bytes-received" becomes "bytesReceived"), the kind of each inbound report
// taken from `inbound` and "framesDecoded" added for inbound video.
QList<StatsSnapshot> statsFromReply(const GstStructure *reply, const InboundTracks &inbound);

} // namespace halvern::engine
