#pragma once

// Another WebRTC implementation's peer, made of a bare webrtcbin: it numbers
// its payloads as Firefox does (Opus 109, VP8 120), places the call with its
// own offer and counts the RTP that reaches it per media.

#include "call/webrtc_api.h"
#include "signaling/messages.h"

#include <QMutex>
#include <QString>

#include <gst/gst.h>

#include <atomic>
#include <functional>

namespace halvern::testing {

class ForeignPeer {
public:
    using Send = std::function<void(const SignalingMessage &)>;

    explicit ForeignPeer(Send send);
    ~ForeignPeer();

    // Both senders have produced their first packets.
    bool ready() const;
    // Creates the offer and sends it; blocking.
    void call();
    // Answer and Ice from the other side; blocking.
    void receive(const SignalingMessage &message);
    // Candidates gathered since the last call go out.
    void flushCandidates();

    bool connected() const;
    qint64 audioPackets() const { return m_audioPackets; }
    qint64 videoPackets() const { return m_videoPackets; }
    // Payload numbers of the RTP that arrived, by media; -1 before any.
    int audioPayload() const { return m_audioPayload; }
    int videoPayload() const { return m_videoPayload; }

private:
    static void onCandidate(GstElement *, guint line, gchar *candidate, gpointer self);
    static void onPadAdded(GstElement *, GstPad *pad, gpointer self);
    static GstPadProbeReturn countPacket(GstPad *pad, GstPadProbeInfo *info, gpointer self);

    Send m_send;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    QMutex m_mutex;
    QList<Ice> m_candidates;
    std::atomic<qint64> m_audioPackets = 0;
    std::atomic<qint64> m_videoPackets = 0;
    std::atomic<int> m_audioPayload = -1;
    std::atomic<int> m_videoPayload = -1;
};

} // namespace halvern::testing
