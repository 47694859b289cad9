/*
 * Merges the state's change notifications into one queued redraw: schedule sets a pending flag and
 * posts a lambda that clears the flag, then calls redraw.
 */
#include "ui/common/state_watcher.h"

#include "app_state.h"

namespace halvern {

StateWatcher::StateWatcher(AppState &state, QObject *owner, std::function<void()> redraw)
    : QObject(owner),
      m_redraw(std::move(redraw))
{
    connect(&state, &AppState::changed, this, &StateWatcher::schedule);
}

void StateWatcher::schedule()
{
    if (m_pending)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pending = false;
            m_redraw();
        },
        Qt::QueuedConnection);
}

} // namespace halvern
