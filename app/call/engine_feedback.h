#pragma once

// What the call's pipeline does with the far end's feedback: retransmission
// and Opus FEC switched on, key frame requests let through to the encoder at
// a bounded rate, the encoders' bitrates, the picture's size and the frame
// rate set from the receiver reports (BitrateController), and the media
// path's silence watched (MediaWatchdog).

#include "call/bitrate_controller.h"
#include "call/engine_gst.h"
#include "call/media_watchdog.h"

#include <QMutex>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace halvern::engine {

struct RemoteReport; // one report block about one of our sources

class SendFeedback : public std::enable_shared_from_this<SendFeedback> {
public:
    // Receiver reports every second instead of every five.
    static constexpr guint64 rtcpIntervalNs = 1'000'000'000;
    // Jitter buffer latency: short to start, a round trip and a half with room later.
    static constexpr guint minLatencyMs = 50;
    static constexpr guint maxLatencyMs = 300;
    static constexpr guint lateStepMs = 60;

    explicit SendFeedback(GstElement *webrtc);
    ~SendFeedback();

    // Any thread. An element webrtcbin made: its ICE sources feed the
    // watchdog, its RTP sessions report more often.
    void elementAdded(GstElement *element);
    // A sender bin with an "encoder" and a "payloader" (and for video a
    // "shape" caps filter), linked to `transceiver`.
    void addSender(GstElement *bin, GObject *transceiver, bool audio);
    // Streaming thread: 0 when this captured frame is to be skipped, else n:
    // it stands for n frames of the source (its duration times n).
    int takeVideoFrame(GstSample *sample);

    // GUI thread. The ICE connection is up: the watchdog starts counting, the
    // controller starts polling.
    void connected();
    // Told when the media path stalls (disconnected), dies (failed) or flows
    // again (connected): a state name for peerConnectionStateFromName.
    std::function<void(const QString &state)> onMediaState;

    // Key frame requests the encoder received, and those it acted on.
    int keyFrameRequests() const { return m_keyRequests; }
    int keyFramesForced() const { return m_keyForced; }
    SendTargets targets() const;

private:
    static GstPadProbeReturn onArrival(GstPad *, GstPadProbeInfo *, gpointer self);
    static GstPadProbeReturn onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer self);
    static GstPadProbeReturn onVideoSent(GstPad *, GstPadProbeInfo *info, gpointer self);
    static GstPadProbeReturn onRetransmissionRequest(GstPad *, GstPadProbeInfo *info, gpointer self);
    static void onReceivingRtcp(GObject *session, GstBuffer *buffer, gpointer self);
    void tick();
    void apply(const std::vector<RemoteReport> &reports); // RTCP thread
    void applyTargets(const SendTargets &targets);
    void followRoundTrip(double seconds);
    void followLateness();
    void applyLatency();

    GstElement *m_webrtc;
    std::unique_ptr<QTimer> m_timer; // GUI thread
    MediaWatchdog m_watchdog;
    MediaWatchdog::Verdict m_verdict = MediaWatchdog::Verdict::waiting;
    std::atomic<qint64> m_lastArrivalMs = 0;
    std::atomic<int> m_keyRequests = 0;
    std::atomic<int> m_keyForced = 0;
    std::atomic<int> m_videoPacketsSent = 0; // since the last tick

    mutable QMutex m_mutex; // everything below
    ElementPtr m_videoEncoder;
    ElementPtr m_videoPayloader;
    ElementPtr m_shape;
    ElementPtr m_audioEncoder;
    ElementPtr m_audioPayloader;
    std::unique_ptr<BitrateController> m_controller; // from the first frame's size and rate
    KeyFrameGate m_keyGate;
    std::optional<VideoFormat> m_appliedFormat;
    int m_frameCount = 0;
    std::vector<ElementPtr> m_jitterBuffers;
    guint m_latencyMs = 0;          // what the jitter buffers were given last
    guint m_roundTripLatencyMs = 0; // from the round trip
    guint m_lateLatencyMs = 0;      // from packets that came too late
    guint64 m_latePackets = 0;
    double m_rtxTokens = 0;
    RequestedLoss m_requestedLoss;
    guint32 m_lastHighestSeqnum = 0;
    double m_lastVideoReport = 0; // when a receiver report last told of new packets
    double m_rtxRefilled = 0;
};

} // namespace halvern::engine
