#pragma once

// Notices a media path that went quiet while the call goes on: no RTP or RTCP
// for `stallSeconds` is a stall the call screen shows, and `deadSeconds`
// without any is a dead connection that ends the call. Pure logic: the engine
// reports arrivals and asks at its own pace.

#include <optional>

namespace halvern::engine {

class MediaWatchdog {
public:
    enum class Verdict { waiting, flowing, stalled, dead };

    explicit MediaWatchdog(double stallSeconds = 5, double deadSeconds = 15)
        : m_stall(stallSeconds),
          m_dead(deadSeconds)
    {
    }

    // The media path is up (ICE connected) at `seconds`: silence counts from here.
    void start(double seconds);
    void arrived(double seconds);
    // Before `start`: waiting.
    Verdict check(double seconds) const;

private:
    double m_stall;
    double m_dead;
    std::optional<double> m_last;
};

} // namespace halvern::engine
