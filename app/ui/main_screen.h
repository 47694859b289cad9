#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace halvern {

class AppState;
class ConversationHeader;
class Sidebar;
class StateWatcher;

// The screen without a call: the sidebar on the left, the open conversation
// (header above its chat panel) on the right.
class MainScreen : public QWidget {
    Q_OBJECT

public:
    explicit MainScreen(AppState &state, QWidget *parent = nullptr);

private:
    void redraw();

    AppState &m_state;
    StateWatcher *m_watcher;
    Sidebar *m_sidebar;
    ConversationHeader *m_header;
    QVBoxLayout *m_column;
    QWidget *m_panel = nullptr;
    // Which conversation m_panel shows: none for the lobby.
    std::optional<QString> m_panelPeer;
};

} // namespace halvern
