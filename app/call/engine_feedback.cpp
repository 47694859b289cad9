#include "call/engine_feedback.h"

#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <cstring>

namespace halvern::engine {

namespace {

constexpr int tickMs = 1000;

double nowSeconds()
{
    return double(g_get_monotonic_time()) / 1e6;
}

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
    GstPad *pad = gst_element_get_static_pad(payloader, "src");
    GstCaps *caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    guint ssrc = 0;
    const bool found = caps && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
    if (caps)
        gst_caps_unref(caps);
    return found ? std::optional<guint>(ssrc) : std::nullopt;
}

struct RemoteReport {
    guint ssrc = 0;
    double fractionLost = 0;
    qint64 packetsLost = 0;
    std::optional<double> roundTripSeconds;
};

std::vector<RemoteReport> remoteReports(const GstStructure *stats)
{
    std::vector<RemoteReport> reports;
    const int count = gst_structure_n_fields(stats);
    for (int i = 0; i < count; ++i) {
        const GValue *value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE)
            continue;
        const GstStructure *entry = gst_value_get_structure(value);
        GstWebRTCStatsType type{};
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)
            || type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP)
            continue;
        RemoteReport report;
        gst_structure_get_uint(entry, "ssrc", &report.ssrc);
        gst_structure_get_double(entry, "fraction-lost", &report.fractionLost);
        gint packetsLost = 0;
        if (gst_structure_get_int(entry, "packets-lost", &packetsLost))
            report.packetsLost = packetsLost;
        double roundTrip = 0;
        if (gst_structure_get_double(entry, "round-trip-time", &roundTrip))
            report.roundTripSeconds = roundTrip;
        reports.push_back(report);
    }
    return reports;
}

} // namespace

SendFeedback::SendFeedback(GstElement *webrtc) : m_webrtc(webrtc)
{
}

// The last owner may let go on another thread: the timer goes on its own.
SendFeedback::~SendFeedback()
{
    if (m_timer)
        m_timer.release()->deleteLater();
}

void SendFeedback::elementAdded(GstElement *element)
{
    if (madeBy(element, "nicesrc")) {
        GstPad *pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onArrival,
                          this, nullptr);
        gst_object_unref(pad);
    } else if (madeBy(element, "rtpsession")) {
        g_object_set(element, "rtcp-min-interval", rtcpIntervalNs, nullptr);
    }
}

void SendFeedback::addSender(GstElement *bin, GObject *transceiver, bool audio)
{
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(bin), "encoder");
    GstElement *payloader = gst_bin_get_by_name(GST_BIN(bin), "payloader");
    QMutexLocker lock(&m_mutex);
    if (audio) {
        m_audioEncoder.reset(encoder);
        m_audioPayloader.reset(payloader);
        return;
    }
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    m_videoEncoder.reset(encoder);
    m_videoPayloader.reset(payloader);
    m_shape.reset(gst_bin_get_by_name(GST_BIN(bin), "shape"));
    GstPad *pad = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, this, nullptr);
    gst_object_unref(pad);
}

int SendFeedback::takeVideoFrame(GstSample *sample)
{
    QMutexLocker lock(&m_mutex);
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        const int fps = GST_VIDEO_INFO_FPS_D(&info) ? GST_VIDEO_INFO_FPS_N(&info) / GST_VIDEO_INFO_FPS_D(&info) : 30;
        if (!m_controller)
            m_controller =
                std::make_unique<BitrateController>(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), fps);
        else
            m_controller->setSource(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), fps);
    }
    const int divisor = m_controller ? m_controller->targets().format.frameRateDivisor : 1;
    return m_frameCount++ % divisor == 0 ? divisor : 0;
}

SendTargets SendFeedback::targets() const
{
    QMutexLocker lock(&m_mutex);
    return m_controller ? m_controller->targets() : SendTargets{};
}

void SendFeedback::connected()
{
    m_watchdog.start(nowSeconds());
    if (m_timer)
        return;
    // Made here, on the GUI thread, which the connection itself may not have been made on.
    m_timer = std::make_unique<QTimer>();
    QObject::connect(m_timer.get(), &QTimer::timeout, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->tick();
    });
    m_timer->start(tickMs);
}

void SendFeedback::tick()
{
    const qint64 lastMs = m_lastArrivalMs;
    if (lastMs > 0)
        m_watchdog.arrived(double(lastMs) / 1000);
    const MediaWatchdog::Verdict verdict = m_watchdog.check(nowSeconds());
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
    auto *weak = new std::weak_ptr<SendFeedback>(weak_from_this());
    GstPromise *promise = gst_promise_new_with_change_func(
        onStats, weak, [](gpointer data) { delete static_cast<std::weak_ptr<SendFeedback> *>(data); });
    g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void SendFeedback::onStats(GstPromise *promise, gpointer data)
{
    const auto self = static_cast<std::weak_ptr<SendFeedback> *>(data)->lock();
    if (!self || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return;
    if (const GstStructure *reply = gst_promise_get_reply(promise))
        self->apply(reply);
}

void SendFeedback::apply(const GstStructure *stats)
{
    QMutexLocker lock(&m_mutex);
    const std::optional<guint> video = ssrcOf(m_videoPayloader.get());
    const std::optional<guint> audio = ssrcOf(m_audioPayloader.get());
    for (const RemoteReport &report : remoteReports(stats)) {
        if (audio && report.ssrc == *audio && m_audioEncoder) {
            const int percent = int(std::lround(std::clamp(report.fractionLost, 0.0, 1.0) * 100));
            g_object_set(m_audioEncoder.get(), "packet-loss-percentage", percent, nullptr);
        }
        if (!video || report.ssrc != *video || !m_controller)
            continue;
        // The stats repeat the last report until the next one: a loss figure
        // is acted on once; no loss may grow the estimate at every poll.
        const double roundTrip = report.roundTripSeconds.value_or(-1);
        const bool repeated = report.fractionLost == m_seenVideo.fractionLost
                              && report.packetsLost == m_seenVideo.packetsLost && roundTrip == m_seenVideo.roundTrip;
        if (repeated && report.fractionLost > 0)
            continue;
        m_seenVideo = {report.fractionLost, report.packetsLost, roundTrip};
        LinkReport link{report.fractionLost, std::nullopt};
        if (report.roundTripSeconds)
            link.roundTripMs = *report.roundTripSeconds * 1000;
        applyTargets(m_controller->report(link, nowSeconds()));
    }
}

void SendFeedback::applyTargets(const SendTargets &targets)
{
    if (m_videoEncoder)
        g_object_set(m_videoEncoder.get(), "target-bitrate", targets.videoBps, nullptr);
    if (m_audioEncoder)
        g_object_set(m_audioEncoder.get(), "bitrate", targets.audioBps, nullptr);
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
    static_cast<SendFeedback *>(self)->m_lastArrivalMs = g_get_monotonic_time() / 1000;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn SendFeedback::onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    auto *self = static_cast<SendFeedback *>(data);
    ++self->m_keyRequests;
    QMutexLocker lock(&self->m_mutex);
    if (!self->m_keyGate.admit(nowSeconds()))
        return GST_PAD_PROBE_DROP;
    ++self->m_keyForced;
    return GST_PAD_PROBE_OK;
}

} // namespace halvern::engine
