#pragma once

#include <QElapsedTimer>

#include <vector>

namespace halvern::bench {

// What the honest clients measured in one second of the run.
struct SecondFigures {
    std::vector<double> lobbyMs;
    std::vector<double> directMs;
    std::vector<double> signInMs;
    // From a resuming client's lost connection to its sign-in elsewhere.
    std::vector<double> reconnectMs;
    // Clients signed in that the presence observer does not see online, and
    // ids it sees online that are not signed in; -1 while it is not signed in.
    int presenceMismatch = -1;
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
