#include "core/turn_budget.h"

#include "core/async.h"

namespace halvern {

bool TurnBudget::spent()
{
    if (!m_open) {
        m_open = true;
        m_clock.start();
        // Runs once the current turn's work is done, before anything posted after it.
        post(m_context, [this] { m_open = false; });
    }
    return m_clock.elapsed() >= m_budget.count();
}

} // namespace halvern
