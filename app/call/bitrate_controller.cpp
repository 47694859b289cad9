#include "call/bitrate_controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace halvern::engine {

namespace {

constexpr double bitsPerPixel = 0.08;
constexpr double queueBuildingMs = 100;  // round trip above the lowest seen: a queue fills
constexpr double queueSettledMs = 50;    // below it again: room to grow
constexpr double queueBackOff = 0.85;    // at each report that sees one
constexpr int audioOverheadBps = 20'000; // 50 packets a second of IP, UDP, SRTP and RTP headers
constexpr int minVideoBps = 20'000;
constexpr double stepUpMargin = 0.85; // a better format only when it needs this share of the budget

// Size and rate reductions from the source's, best first.
struct Step {
    int sizeDivisor;
    int frameRateDivisor;
};
constexpr std::array<Step, 6> steps{{{1, 1}, {2, 1}, {2, 2}, {4, 2}, {4, 3}, {4, 6}}};

VideoFormat formatOf(const Step &step, int width, int height)
{
    // VP8 and the scaler both want even sizes; keep them multiples of 4.
    const auto scaled = [&](int size) { return std::max(16, size / step.sizeDivisor / 4 * 4); };
    return VideoFormat{scaled(width), scaled(height), step.frameRateDivisor};
}

int audioFor(double estimate)
{
    if (estimate >= 400'000)
        return 64'000;
    if (estimate >= 200'000)
        return 32'000;
    return 20'000;
}

} // namespace

int videoBitsNeeded(int width, int height, double fps)
{
    return int(double(width) * height * fps * bitsPerPixel);
}

BitrateController::BitrateController(int sourceWidth, int sourceHeight, int sourceFps)
    : m_width(sourceWidth),
      m_height(sourceHeight),
      m_fps(std::max(1, sourceFps))
{
    m_targets.format = formatOf(steps[0], m_width, m_height);
    update();
}

SendTargets BitrateController::report(const LinkReport &report, double seconds)
{
    const double elapsed = m_lastReport ? std::clamp(seconds - *m_lastReport, 0.0, 2.0) : 1.0;
    m_lastReport = seconds;
    m_lastCut = seconds;
    const double loss = std::clamp(report.fractionLost, 0.0, 1.0);
    // Loss that stays while no queue builds and the rate has come down is the
    // link's own (radio, a lossy hop): cutting for it only starves the picture.
    // The least loss of the last reports, up to a bound, does not count.
    m_recentLoss[m_reports++ % m_recentLoss.size()] = loss;
    const std::size_t held = std::min(m_reports, m_recentLoss.size());
    const double inherent =
        std::min(maxInherentLoss, *std::min_element(m_recentLoss.begin(), m_recentLoss.begin() + held));
    const double excess = loss - inherent;
    double queued = 0;
    if (report.roundTripMs) {
        m_minRoundTrip = std::min(m_minRoundTrip.value_or(*report.roundTripMs), *report.roundTripMs);
        queued = *report.roundTripMs - *m_minRoundTrip;
        if (queued <= probeQueueMs)
            m_quietRoundTrip = seconds;
    }
    if (m_probing) {
        if (excess > probeLossEnd || queued > probeQueueMs) {
            // The last step went past the link: back below the rate before
            // it, which with headers and retransmissions filled it already.
            m_probing = false;
            m_estimate = std::min(m_estimate, m_probed * queueBackOff);
        } else if (excess <= 0.10 && m_quietRoundTrip && seconds - *m_quietRoundTrip <= probeQuietSeconds) {
            m_probed = m_estimate;
            m_estimate *= std::pow(probeGrowth, std::min(elapsed, 1.0));
        }
    } else if (excess > 0.10) {
        m_estimate *= 1 - 0.5 * excess;
    } else if (queued > queueBuildingMs) {
        m_estimate *= queueBackOff;
    } else if (excess < 0.02 && queued < queueSettledMs) {
        m_estimate *= std::pow(1.08, elapsed);
    }
    m_estimate = std::clamp(m_estimate, double(minBps), double(maxBps));
    m_probing = m_probing && m_estimate < maxBps; // at the top, nothing is left to find
    update();
    return m_targets;
}

std::optional<SendTargets> BitrateController::silence(double seconds)
{
    if (!m_lastCut) {
        m_lastCut = seconds; // silence counts from the first look
        return std::nullopt;
    }
    if (seconds - *m_lastCut < silenceSeconds)
        return std::nullopt;
    m_lastCut = seconds;
    m_probing = false;
    m_estimate = std::max(double(minBps), m_estimate * silenceCut);
    update();
    return m_targets;
}

void BitrateController::setSource(int width, int height, int fps)
{
    if (width == m_width && height == m_height && std::max(1, fps) == m_fps)
        return;
    m_width = width;
    m_height = height;
    m_fps = std::max(1, fps);
    m_targets.format = {};
    update();
}

void BitrateController::update()
{
    m_targets.estimateBps = int(m_estimate);
    m_targets.audioBps = audioFor(m_estimate);
    m_targets.videoBps = std::max(minVideoBps, int((m_estimate - m_targets.audioBps - audioOverheadBps) * 0.9));

    const auto need = [&](std::size_t i) {
        const VideoFormat format = formatOf(steps[i], m_width, m_height);
        return videoBitsNeeded(format.width, format.height, double(m_fps) / format.frameRateDivisor);
    };
    std::size_t fits = steps.size() - 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (need(i) <= m_targets.videoBps) {
            fits = i;
            break;
        }
    }
    std::size_t current = steps.size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (formatOf(steps[i], m_width, m_height) == m_targets.format)
            current = i;
    }
    std::size_t chosen = fits;
    // Up one step at a time, and only with room to spare, so the picture does not flap.
    if (current < steps.size() && fits < current)
        chosen = need(current - 1) <= stepUpMargin * m_targets.videoBps ? current - 1 : current;
    m_targets.format = formatOf(steps[chosen], m_width, m_height);
}

void RequestedLoss::requested(unsigned seqnum)
{
    const auto end = m_recent.begin() + std::min(m_recorded, m_recent.size());
    if (std::find(m_recent.begin(), end, seqnum) != end)
        return;
    m_recent[m_recorded++ % m_recent.size()] = seqnum;
    ++m_asked;
}

std::optional<double> RequestedLoss::take(int sent)
{
    m_sent += sent;
    if (m_sent < minPackets)
        return std::nullopt;
    const double share = std::min(1.0, double(std::exchange(m_asked, 0)) / std::exchange(m_sent, 0));
    return share > 0 ? std::optional<double>(share) : std::nullopt;
}

bool KeyFrameGate::admit(double seconds)
{
    if (m_last && seconds - *m_last < m_interval)
        return false;
    m_last = seconds;
    return true;
}

} // namespace halvern::engine
