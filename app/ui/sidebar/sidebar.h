#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QScrollArea;

namespace halvern {

class AppState;
class InputField;
class StateWatcher;

namespace sidebar {
class RowList;
class LobbyRow;
class ContactRowWidget;
class StartChatRow;
class SidebarFooter;
} // namespace sidebar

// The left column of the main screen: search field, the lobby and contact
// rows, the start-chat offer and the footer about the user's own state.
class Sidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 280;

    explicit Sidebar(AppState &state, QWidget *parent = nullptr);
    ~Sidebar() override;

    // Ctrl+K and Ctrl+F: the search field, its text selected.
    void focusSearch();
    // Opens the conversation `step` rows below the open one (above when
    // negative), wrapping around, among the rows shown.
    void openNeighbour(int step);

signals:
    // A row was opened by the keyboard: its conversation takes the keys,
    // also when it was open already.
    void conversationChosen();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void redraw();
    void startChat();

    AppState &m_state;
    StateWatcher *m_watcher;
    InputField *m_search;
    QScrollArea *m_scroll;
    sidebar::RowList *m_list;
    sidebar::LobbyRow *m_lobbyRow;
    sidebar::StartChatRow *m_startChatRow;
    sidebar::SidebarFooter *m_footer;
    QHash<QString, sidebar::ContactRowWidget *> m_rows;
    // The contact order last placed; none until the first redraw placed the rows.
    std::optional<QStringList> m_order;
};

// The avatar's character: the first user-perceived character of the trimmed
// name in upper case, "?" for an empty name.
QString avatarText(const QString &displayName);

} // namespace halvern
