#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <chrono>

namespace halvern {

// A time budget for work done on one thread within one event-loop turn. The
// first work of a turn starts the clock; the next turn starts afresh. Work
// that arrives piecemeal within one turn (a socket read delivering hundreds
// of frames, one signal each) shares one budget, so a burst is cut into
// short turns however it arrives.
class TurnBudget {
public:
    TurnBudget(QObject *context, std::chrono::milliseconds budget) : m_context(context), m_budget(budget) {}

    // Starts the budget if this turn has not yet; true once it is used up.
    bool spent();

private:
    QObject *m_context;
    std::chrono::milliseconds m_budget;
    QElapsedTimer m_clock;
    bool m_open = false;
};

} // namespace halvern
