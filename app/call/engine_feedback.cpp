/*
 * Tunes the sending and receiving side of a GStreamer WebRTC pipeline from the feedback it sees.
 * elementAdded() and addSender() attach probes and signal handlers to pipeline elements as they
 * appear. Those handlers, running on streaming threads, turn RTCP report blocks, retransmission
 * requests, sent-packet counts and key-unit requests into input for a BitrateController. The
 * controller's targets are applied to the encoders and the "shape" caps, and jitter-buffer latency
 * follows round trip and lateness. takeVideoFrame() creates the controller on the first frame, and
 * connected() starts a one-second tick that drives the controller's silence handling and a
 * media-arrival watchdog. Most state is shared across threads under m_mutex.
 */
#include "call/engine_feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/video/video.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace halvern::engine {

// One report block's view of one of our sources; roundTripSeconds stays empty unless the block
// carries a last-sender-report time and the derived round trip is under 16 s.
struct RemoteReport {
    guint ssrc = 0;
    double fractionLost = 0;
    qint64 packetsLost = 0;
    guint32 highestSeqnum = 0; // extended
    std::optional<double> roundTripSeconds;
};

namespace {

// Period of tick(), and how long after the last RTCP video report the retransmission requests may
// stand in for loss.
constexpr int tickMs = 1000;

double nowSeconds()
{
    // Monotonic microseconds as seconds, e.g. 2,500,000 gives 2.5; used only for intervals, never
    // compared with NTP time.
    return double(g_get_monotonic_time()) / 1e6;
}

// Elements without a factory never match.
bool madeBy(GstElement *element, const char *factory)
{
    GstElementFactory *made = gst_element_get_factory(element);
    return made && std::strcmp(GST_OBJECT_NAME(made), factory) == 0;
}

// The SSRC the payloader stamps on its packets, from its output caps.
std::optional<guint> ssrcOf(GstElement *payloader)
{
    if (!payloader)
        return std::nullopt;
    // Before negotiation the pad has no current caps, so the result is empty; it is read afresh on
    // every call.
    GstPad *pad = gst_element_get_static_pad(payloader, "src");
    GstCaps *caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    guint ssrc = 0;
    const bool found = caps && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
    if (caps)
        gst_caps_unref(caps);
    return found ? std::optional<guint>(ssrc) : std::nullopt;
}

// The middle 32 bits of the NTP time now, the clock of the LSR field in the
// reports: our sender reports carry wall-clock NTP time.
guint32 ntpMiddleNow()
{
    const gint64 micros = g_get_real_time();
    // 2208988800 is the number of seconds between the NTP epoch (1900) and the Unix epoch (1970).
    const guint64 seconds = guint64(micros / 1000000) + 2208988800u;
    // Microseconds scaled to units of 2^-32 s, e.g. 500,000 µs gives 2^31.
    const guint64 fraction = (guint64(micros % 1000000) << 32) / 1000000;
    // Low 16 bits of the seconds over the high 16 bits of the fraction: 16.16 fixed point in
    // 1/65536 s, the unit of LSR and DLSR.
    return guint32(((seconds & 0xffff) << 16) | (fraction >> 16));
}

// What each report block of a compound RTCP packet says about one of our sources.
std::vector<RemoteReport> reportBlocks(GstBuffer *buffer)
{
    std::vector<RemoteReport> reports;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return reports;
    // Taken once per buffer; every block in it shares this arrival time.
    const guint32 arrival = ntpMiddleNow();
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        // Only sender and receiver reports carry report blocks.
        if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR)
            continue;
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            RemoteReport report;
            guint8 fractionLost = 0;
            gint32 packetsLost = 0;
            guint32 highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            gst_rtcp_packet_get_rb(&packet, i, &report.ssrc, &fractionLost, &packetsLost, &highest, &jitter, &lsr,
                                   &dlsr);
            // Fraction lost is 8-bit fixed point over 256, e.g. 64 gives 0.25.
            report.fractionLost = fractionLost / 256.0;
            report.packetsLost = packetsLost;
            report.highestSeqnum = highest;
            // A zero LSR means the far end has had no sender report from us yet, so no round trip
            // can be derived.
            if (lsr) {
                // E.g. arrival 0x30000, lsr 0x10000, dlsr 0x18000 gives 0x8000, which is 0.5 s. A
                // negative result wraps to a huge value and fails the check below.
                const guint32 roundTrip = arrival - lsr - dlsr; // 1/65536 s, modulo 2^32
                if (roundTrip < 0x100000)                       // under 16 s: a sane figure
                    report.roundTripSeconds = roundTrip / 65536.0;
            }
            reports.push_back(report);
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return reports;
}

} // namespace

// Only the webrtc element is stored; encoders, payloaders, jitter buffers and the controller
// arrive later through elementAdded(), addSender() and takeVideoFrame().
SendFeedback::SendFeedback(GstElement *webrtc) : m_webrtc(webrtc)
{
}

// The last owner may let go on another thread: the timer goes on its own.
SendFeedback::~SendFeedback()
{
    // Ownership leaves the unique_ptr, and the timer's own thread deletes it from its event loop.
    if (m_timer)
        m_timer.release()->deleteLater();
}

// Called for each element added to the pipeline; the factory name picks the hook. nicesrc marks
// arrival times for the watchdog, rtpsession delivers RTCP to apply(), rtprtxsend is budgeted, and
// jitter buffers are kept for latency and lateness.
void SendFeedback::elementAdded(GstElement *element)
{
    if (madeBy(element, "nicesrc")) {
        GstPad *pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onArrival,
                          this, nullptr);
        gst_object_unref(pad);
    } else if (madeBy(element, "rtpsession")) {
        g_object_set(element, "rtcp-min-interval", rtcpIntervalNs, nullptr);
        GObject *session = nullptr;
        g_object_get(element, "internal-session", &session, nullptr);
        if (session) {
            g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), this);
            // The session's reference from g_object_get is dropped once the handler is connected.
            g_object_unref(session);
        }
    } else if (madeBy(element, "rtprtxsend")) {
        GstPad *pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onRetransmissionRequest, this, nullptr);
        gst_object_unref(pad);
    } else if (madeBy(element, "rtpjitterbuffer")) {
        QMutexLocker lock(&m_mutex);
        // The stored pointer holds its own reference. The list is guarded because tick() walks it
        // on the GUI thread.
        m_jitterBuffers.emplace_back(GST_ELEMENT(gst_object_ref(element)));
    }
}

void SendFeedback::addSender(GstElement *bin, GObject *transceiver, bool audio)
{
    // gst_bin_get_by_name returns a new reference, which the member smart pointers below take
    // over.
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(bin), "encoder");
    GstElement *payloader = gst_bin_get_by_name(GST_BIN(bin), "payloader");
    QMutexLocker lock(&m_mutex);
    if (audio) {
        m_audioEncoder.reset(encoder);
        m_audioPayloader.reset(payloader);
        return;
    }
    // Negative acknowledgements are enabled for video only; onRetransmissionRequest drops requests
    // for any other source.
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    m_videoEncoder.reset(encoder);
    m_videoPayloader.reset(payloader);
    m_shape.reset(gst_bin_get_by_name(GST_BIN(bin), "shape"));
    GstPad *pad = gst_element_get_static_pad(encoder, "src");
    // Key-unit requests travel upstream into the encoder's source pad, where onUpstreamEvent gates
    // them.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, this, nullptr);
    gst_object_unref(pad);
    pad = gst_element_get_static_pad(payloader, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onVideoSent,
                      this, nullptr);
    gst_object_unref(pad);
}

// Called for each outgoing sample. The first frame with readable caps creates the controller at
// its size and rate and applies the first targets; later frames only update the source. A zero
// denominator (variable rate) counts as 30 fps, and 30000/1001 truncates to 29. With a divisor of
// 2, frames 0, 2, 4… return 2 and the others 0; with 1, every frame returns 1.
int SendFeedback::takeVideoFrame(GstSample *sample)
{
    QMutexLocker lock(&m_mutex);
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        const int fps = GST_VIDEO_INFO_FPS_D(&info) ? GST_VIDEO_INFO_FPS_N(&info) / GST_VIDEO_INFO_FPS_D(&info) : 30;
        if (!m_controller) {
            // The first frame already goes out at the start's rate and size.
            m_controller =
                std::make_unique<BitrateController>(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), fps);
            applyTargets(m_controller->targets());
        } else {
            m_controller->setSource(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), fps);
        }
    }
    const int divisor = m_controller ? m_controller->targets().format.frameRateDivisor : 1;
    return m_frameCount++ % divisor == 0 ? divisor : 0;
}

SendTargets SendFeedback::targets() const
{
    QMutexLocker lock(&m_mutex);
    // Before the first frame there is no controller and the targets are default-constructed.
    return m_controller ? m_controller->targets() : SendTargets{};
}

void SendFeedback::connected()
{
    // Every call restarts the watchdog, but the timer is created once.
    m_watchdog.start(nowSeconds());
    if (m_timer)
        return;
    // Made here, on the GUI thread, which the connection itself may not have been made on.
    m_timer = std::make_unique<QTimer>();
    // The weak pointer keeps the timer from holding the object alive; once it is gone, ticks do
    // nothing.
    QObject::connect(m_timer.get(), &QTimer::timeout, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->tick();
    });
    m_timer->start(tickMs);
}

// Runs once per tickMs on the timer's thread.
void SendFeedback::tick()
{
    {
        // Requests for retransmission stand in for the receiver reports they
        // hold back; reports lost on a congested link say as much as a report
        // of loss.
        QMutexLocker lock(&m_mutex);
        const double now = nowSeconds();
        // The packet count since the last tick is reset to zero on every tick, whether or not the
        // requested loss is used.
        const auto asked = m_requestedLoss.take(m_videoPacketsSent.exchange(0));
        // Request-based loss counts only when no RTCP video report came in the last second;
        // otherwise the controller is asked what silence implies.
        if (m_controller && asked && now - m_lastVideoReport >= tickMs / 1000.0) {
            applyTargets(m_controller->report({*asked, std::nullopt}, now));
        } else if (m_controller) {
            const auto silence = m_controller->silence(now);
            if (silence)
                applyTargets(*silence);
        }
        followLateness();
    }
    // Written by the nicesrc probe without the mutex; zero means nothing has arrived yet.
    const qint64 lastMs = m_lastArrivalMs;
    if (lastMs > 0)
        m_watchdog.arrived(double(lastMs) / 1000);
    const MediaWatchdog::Verdict verdict = m_watchdog.check(nowSeconds());
    // Only changes are reported. Leaving `waiting` for a healthy verdict yields no state, so
    // "connected" is reported only on recovery from a stall or death.
    if (verdict != m_verdict) {
        const MediaWatchdog::Verdict before = m_verdict;
        m_verdict = verdict;
        const char *state = verdict == MediaWatchdog::Verdict::stalled  ? "disconnected"
                            : verdict == MediaWatchdog::Verdict::dead   ? "failed"
                            : before != MediaWatchdog::Verdict::waiting ? "connected"
                                                                        : nullptr;
        if (state && onMediaState)
            onMediaState(QString::fromLatin1(state));
    }
}

// Static trampoline for the session signal, run on the session's thread.
void SendFeedback::onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer self)
{
    static_cast<SendFeedback *>(self)->apply(reportBlocks(buffer));
}

void SendFeedback::apply(const std::vector<RemoteReport> &reports)
{
    // Returns before taking the lock when the buffer held no report blocks.
    if (reports.empty())
        return;
    QMutexLocker lock(&m_mutex);
    const std::optional<guint> video = ssrcOf(m_videoPayloader.get());
    const std::optional<guint> audio = ssrcOf(m_audioPayloader.get());
    for (const RemoteReport &report : reports) {
        // Any block with a round trip, whichever source it is about, moves the jitter-buffer
        // latency.
        if (report.roundTripSeconds)
            followRoundTrip(*report.roundTripSeconds);
        if (audio && report.ssrc == *audio && m_audioEncoder) {
            // E.g. a fraction of 0.25 sets the Opus-style loss percentage to 25.
            const int percent = int(std::lround(std::clamp(report.fractionLost, 0.0, 1.0) * 100));
            g_object_set(m_audioEncoder.get(), "packet-loss-percentage", percent, nullptr);
        }
        if (!video || report.ssrc != *video || !m_controller)
            continue;
        // Each of the far end's sources reports on ours, the later ones on no new packets.
        if (report.highestSeqnum == std::exchange(m_lastHighestSeqnum, report.highestSeqnum))
            continue;
        // Marks fresh RTCP, which makes tick() skip request-based loss for the next second.
        m_lastVideoReport = nowSeconds();
        LinkReport link{report.fractionLost, std::nullopt};
        if (report.roundTripSeconds)
            link.roundTripMs = *report.roundTripSeconds * 1000;
        applyTargets(m_controller->report(link, nowSeconds()));
    }
}

// Retransmissions arrive a round trip after the loss: the jitter buffers wait
// that long (and no less than the short start-up latency) before giving up.
void SendFeedback::followRoundTrip(double seconds)
{
    // E.g. 0.1 s gives 100 × 1.5 + 30 = 180 ms, then clamped to the minimum and maximum latency.
    m_roundTripLatencyMs = guint(std::clamp(seconds * 1000 * 1.5 + 30, double(minLatencyMs), double(maxLatencyMs)));
    applyLatency();
}

// Packets that come after their time are thrown away. A queue filling on the
// way delays everything past the short start-up latency before any report
// gives the round trip: each second that saw late packets adds a step.
void SendFeedback::followLateness()
{
    guint64 late = 0;
    // num-late is cumulative per buffer, so the total is compared with the previous tick's total.
    for (const auto &buffer : m_jitterBuffers) {
        GstStructure *stats = nullptr;
        g_object_get(buffer.get(), "stats", &stats, nullptr);
        guint64 count = 0;
        if (stats && gst_structure_get_uint64(stats, "num-late", &count))
            late += count;
        if (stats)
            gst_structure_free(stats);
    }
    if (late > m_latePackets) {
        // Each tick with newly late packets raises this by lateStepMs above the larger of the
        // applied and earlier late latency, capped at the maximum. A falling total only resets the
        // baseline.
        m_lateLatencyMs = std::min(maxLatencyMs, std::max(m_latencyMs, m_lateLatencyMs) + lateStepMs);
        applyLatency();
    }
    m_latePackets = late;
}

void SendFeedback::applyLatency()
{
    const guint latency = std::max(m_roundTripLatencyMs, m_lateLatencyMs);
    // Zero means neither source has a figure yet. Once a latency is set, changes under 20 ms are
    // ignored, e.g. 180 to 195 is skipped and 180 to 205 is applied.
    if (latency == 0 || (m_latencyMs && std::abs(int(latency) - int(m_latencyMs)) < 20))
        return;
    m_latencyMs = latency;
    for (const auto &buffer : m_jitterBuffers)
        g_object_set(buffer.get(), "latency", latency, nullptr);
}

void SendFeedback::applyTargets(const SendTargets &targets)
{
    if (m_videoEncoder)
        g_object_set(m_videoEncoder.get(), "target-bitrate", targets.videoBps, nullptr);
    if (m_audioEncoder)
        g_object_set(m_audioEncoder.get(), "bitrate", targets.audioBps, nullptr);
    // Bitrates are set on every call, but the shape caps are replaced only when the format differs
    // from the last one applied.
    if (m_shape && m_appliedFormat != targets.format) {
        m_appliedFormat = targets.format;
        GstCaps *caps =
            gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, targets.format.width, "height", G_TYPE_INT,
                                targets.format.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(m_shape.get(), "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
}

GstPadProbeReturn SendFeedback::onArrival(GstPad *, GstPadProbeInfo *, gpointer self)
{
    // Runs on the receive streaming thread without the mutex.
    static_cast<SendFeedback *>(self)->m_lastArrivalMs = g_get_monotonic_time() / 1000;
    return GST_PAD_PROBE_OK;
}

// Retransmissions take at most a quarter of the estimate: on a link that
// loses because it is full, resending all that was lost fills it more. Only
// video is resent; requests for audio (a bundled far end may ask for those
// too) go nowhere and take nothing from video's share.
GstPadProbeReturn SendFeedback::onRetransmissionRequest(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    // Events other than retransmission requests pass untouched.
    if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
        return GST_PAD_PROBE_OK;
    auto *self = static_cast<SendFeedback *>(data);
    QMutexLocker lock(&self->m_mutex);
    const GstStructure *request = gst_event_get_structure(event);
    guint seqnum = 0;
    guint ssrc = 0;
    // Requests without a seqnum or ssrc, or not for the video payloader's source, are dropped;
    // with no video source known, every request is dropped.
    if (!gst_structure_get_uint(request, "seqnum", &seqnum) || !gst_structure_get_uint(request, "ssrc", &ssrc)
        || ssrc != ssrcOf(self->m_videoPayloader.get()))
        return GST_PAD_PROBE_DROP;
    const double now = nowSeconds();
    // Recorded before the budget check, so requests that are refused still count as loss in
    // tick().
    self->m_requestedLoss.requested(seqnum);
    const int estimate = self->m_controller ? self->m_controller->targets().estimateBps : BitrateController::startBps;
    // Packets per second assuming 1200-byte packets, at least 10. E.g. a 1,000,000 bps estimate
    // gives about 26 packets per second; the bucket holds at most one second's worth.
    const double perSecond = std::max(10.0, estimate * 0.25 / (1200 * 8));
    self->m_rtxTokens = std::min(perSecond, self->m_rtxTokens + (now - self->m_rtxRefilled) * perSecond);
    self->m_rtxRefilled = now;
    if (self->m_rtxTokens < 1)
        return GST_PAD_PROBE_DROP;
    self->m_rtxTokens -= 1;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn SendFeedback::onVideoSent(GstPad *, GstPadProbeInfo *info, gpointer self)
{
    // A buffer list counts each of its buffers as one packet.
    const int packets = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST
                            ? int(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)))
                            : 1;
    static_cast<SendFeedback *>(self)->m_videoPacketsSent += packets;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn SendFeedback::onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    auto *self = static_cast<SendFeedback *>(data);
    // Counts every key-unit request before the lock, including those the gate later drops.
    ++self->m_keyRequests;
    QMutexLocker lock(&self->m_mutex);
    // Refused requests are dropped here, so the encoder never sees them.
    if (!self->m_keyGate.admit(nowSeconds()))
        return GST_PAD_PROBE_DROP;
    ++self->m_keyForced;
    return GST_PAD_PROBE_OK;
}

} // namespace halvern::engine
