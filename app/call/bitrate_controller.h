#pragma once

// Send-side rate control from what the far end reports about our media: a
// loss-based estimate (above 10 % loss cut by half the loss, below 2 % raise
// by 8 % a second; loss the link has at any rate, up to 5 %, not counted) with
// a round-trip check that backs off while a queue builds, a start that fits
// a narrow link and climbs fast while the link shows no strain,
// split into audio first and video after, and the frame size and rate video
// can afford at its share. Pure logic: the engine feeds it reports and applies
// its targets.

#include <array>
#include <cstddef>
#include <optional>

namespace halvern::engine {

struct VideoFormat {
    int width = 0;
    int height = 0;
    int frameRateDivisor = 1; // every n-th frame of the source is sent

    bool operator==(const VideoFormat &) const = default;
};

// One receiver report about our video from the far end.
struct LinkReport {
    double fractionLost = 0; // 0..1 since the previous report
    std::optional<double> roundTripMs;
};

struct SendTargets {
    int estimateBps = 0; // all media together
    int audioBps = 0;    // the Opus encoder's bitrate
    int videoBps = 0;    // the VP8 encoder's target bitrate
    VideoFormat format;
};

class BitrateController {
public:
    // Low enough that audio and some video pass a 150 kbit/s link: a start
    // above the link fills its queue, and the reports that would bring the
    // rate down wait in the same queue, with the audio.
    static constexpr int startBps = 130'000;
    // Growth a second from the start while the round trip stays within
    // `probeQueueMs` of its lowest and loss under 10 %: loss without a queue
    // is the link's own (a drop-tail queue delays before it drops), and at the
    // start's few packets a second, 3 % random loss often reads as over 10 %.
    // The first queue or loss over `probeLossEnd` undoes the last step, backs
    // off as for a queue, and hands over to the ordinary rules.
    static constexpr double probeGrowth = 1.4;
    static constexpr double probeQueueMs = 40;
    static constexpr double probeLossEnd = 0.25;
    // Only a round trip shows there is no queue. A far end that asks for
    // retransmissions holds its reports back, so the stand-ins for them count
    // for this long after the last round trip without a queue.
    static constexpr double probeQuietSeconds = 2;
    static constexpr double silenceSeconds = 2.5;
    static constexpr double silenceCut = 0.6;
    static constexpr int minBps = 60'000;
    static constexpr int maxBps = 1'100'000;
    static constexpr double maxInherentLoss = 0.05;

    BitrateController(int sourceWidth, int sourceHeight, int sourceFps);

    // A new report at `seconds` (a monotonic clock).
    SendTargets report(const LinkReport &report, double seconds);
    // No report for `silenceSeconds` though media is sent: on a full link the
    // reports are lost too. Cuts the estimate by `silenceCut` once for each such
    // stretch; gives the new targets when it cut.
    std::optional<SendTargets> silence(double seconds);
    // The source changed its size or rate: recompute the format.
    void setSource(int width, int height, int fps);
    const SendTargets &targets() const { return m_targets; }

private:
    void update();

    int m_width;
    int m_height;
    int m_fps;
    double m_estimate = startBps;
    std::optional<double> m_lastReport;
    std::optional<double> m_lastCut; // last report or silence cut
    std::optional<double> m_minRoundTrip;
    std::array<double, 10> m_recentLoss{}; // the last reports' loss, a ring
    std::size_t m_reports = 0;
    bool m_probing = true;
    double m_probed = startBps;             // the estimate before the last quick step
    std::optional<double> m_quietRoundTrip; // when a round trip last showed no queue
    SendTargets m_targets;
};

// Loss read from the far end's requests for retransmission. A receiver that
// asks early for lost packets sends its regular reports late (each early
// request moves the next one back), so under steady loss those come seconds
// apart while the requests keep coming.
class RequestedLoss {
public:
    static constexpr int minPackets = 20; // fewer say nothing

    // A packet asked for; asked again, it counts once.
    void requested(unsigned seqnum);
    // `sent` more packets went out. Once enough have since the last figure:
    // the share of them that were asked for, if any were.
    std::optional<double> take(int sent);

private:
    std::array<unsigned, 512> m_recent{}; // the last packets asked for, a ring
    std::size_t m_recorded = 0;
    int m_asked = 0;
    int m_sent = 0;
};

// The bits a second VP8 needs for a fair picture of this many pixels and frames.
int videoBitsNeeded(int width, int height, double fps);

// Lets a key frame request through at most every `interval` seconds: a burst of
// losses asks for many, and each key frame costs several ordinary ones.
class KeyFrameGate {
public:
    explicit KeyFrameGate(double intervalSeconds = 0.5) : m_interval(intervalSeconds) {}
    bool admit(double seconds);

private:
    double m_interval;
    std::optional<double> m_last;
};

} // namespace halvern::engine
