#pragma once

#include <QElapsedTimer>

#include <vector>

namespace halvern::bench {

// What the honest clients measured in one second of the run.
struct SecondFigures {
    std::vector<double> lobbyMs;
    std::vector<double> directMs;
    std::vector<double> signInMs;
};

// The clock every client stamps and reads: one process, one clock.
inline QElapsedTimer &loadClock()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

} // namespace halvern::bench
