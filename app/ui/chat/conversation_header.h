#pragma once

#include <QWidget>

#include <optional>

class QBoxLayout;
class QGridLayout;
class QToolButton;

namespace halvern {

class AppState;
class ElidedLabel;
class IconView;
class StateWatcher;

// Names the open conversation: the lobby with its online count, or a peer
// with presence, alias line and the call and rename buttons.
class ConversationHeader : public QWidget {
    Q_OBJECT

public:
    // Below this width the lines stand above the buttons.
    static constexpr int wideFrom = 220;

    explicit ConversationHeader(AppState &state, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void redraw();
    void arrange();

    AppState &m_state;
    StateWatcher *m_watcher;
    IconView *m_lobbyIcon;
    ElidedLabel *m_title;
    ElidedLabel *m_idLine;
    ElidedLabel *m_status;
    QWidget *m_lines;
    QWidget *m_buttons;
    QToolButton *m_call;
    QToolButton *m_rename;
    QGridLayout *m_grid;
    QBoxLayout *m_titleRow;
    QBoxLayout *m_lineStack;
    std::optional<bool> m_wide;
};

} // namespace halvern
