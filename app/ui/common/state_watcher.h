#pragma once

#include <QObject>

#include <functional>

namespace halvern {

class AppState;

// Runs a redraw after the application state notified: once per event-loop
// turn, however often it notified in that turn. It is a child of the widget
// it redraws, so a discarded widget never redraws again.
class StateWatcher : public QObject {
    Q_OBJECT

public:
    StateWatcher(AppState &state, QObject *owner, std::function<void()> redraw);

    // Asks for a redraw in the next turn, as a notification does.
    void schedule();

private:
    std::function<void()> m_redraw;
    bool m_pending = false;
};

} // namespace halvern
