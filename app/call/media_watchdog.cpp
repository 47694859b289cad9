/*
 * Keeps the latest arrival time; check compares the silence since then with the dead threshold
 * first, then the smaller stall threshold.
 */
#include "call/media_watchdog.h"

#include <algorithm>

namespace halvern::engine {

void MediaWatchdog::start(double seconds)
{
    if (!m_last)
        m_last = seconds;
}

void MediaWatchdog::arrived(double seconds)
{
    // Taking the maximum keeps a late, older timestamp from moving the mark back.
    m_last = std::max(m_last.value_or(seconds), seconds);
}

MediaWatchdog::Verdict MediaWatchdog::check(double seconds) const
{
    if (!m_last)
        return Verdict::waiting;
    const double quiet = seconds - *m_last;
    if (quiet >= m_dead)
        return Verdict::dead;
    if (quiet >= m_stall)
        return Verdict::stalled;
    return Verdict::flowing;
}

} // namespace halvern::engine
