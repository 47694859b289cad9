#include "ui/main_screen.h"

#include "app_state.h"
#include "ui/common/app_theme.h"
#include "ui/chat/chat_panel.h"
#include "ui/chat/conversation_header.h"
#include "ui/chat/direct_chat_panel.h"
#include "ui/common/input_field.h"
#include "ui/chat/lobby_chat_panel.h"
#include "ui/sidebar/sidebar.h"
#include "ui/common/state_watcher.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

namespace halvern {

namespace {

QWidget *divider(Qt::Orientation orientation, QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, AppTheme::light().border);
    line->setPalette(p);
    if (orientation == Qt::Vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    return line;
}

} // namespace

MainScreen::MainScreen(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_watcher(new StateWatcher(state, this, [this] { redraw(); })),
      m_sidebar(new Sidebar(state, this)),
      m_header(new ConversationHeader(state, this)),
      m_column(new QVBoxLayout)
{
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, AppTheme::light().background);
    setPalette(p);

    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addWidget(m_header);
    m_column->addWidget(divider(Qt::Horizontal, this));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_sidebar);
    // The panel is the focus proxy; a new panel takes the focus from here.
    connect(m_sidebar, &Sidebar::conversationChosen, this, [this] { setFocus(Qt::OtherFocusReason); });
    layout->addWidget(divider(Qt::Vertical, this));
    layout->addLayout(m_column, 1);

    const auto shortcut = [this](const QKeySequence &keys, auto action) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, action);
    };
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_K), QKeySequence(Qt::CTRL | Qt::Key_F)})
        shortcut(keys, [this] { m_sidebar->focusSearch(); });
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::ALT | Qt::Key_Down)})
        shortcut(keys, [this] { m_sidebar->openNeighbour(1); });
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                     QKeySequence(Qt::CTRL | Qt::Key_Backtab), QKeySequence(Qt::ALT | Qt::Key_Up)})
        shortcut(keys, [this] { m_sidebar->openNeighbour(-1); });
    // An outgoing call rings on this screen: the footer's hang-up has the call screen's keys.
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H), [this] {
        if (m_state.callPhase() == CallPhase::calling)
            m_state.hangUp();
    });
    redraw();
}

void MainScreen::redraw()
{
    const std::optional<QString> &selected = m_state.selectedPeer();
    if (m_panel && selected == m_panelPeer)
        return;
    // The opened conversation takes the keyboard, unless it is elsewhere
    // (the rename dialog) or this is the first panel (the shell decides).
    QWidget *focus = window()->focusWidget();
    const bool takeFocus = m_panel && (!focus || focus == this || isAncestorOf(focus));
    // Each conversation gets a fresh panel: typed text and scroll position go with the old one.
    delete m_panel;
    m_panelPeer = selected;
    ChatPanel *panel = nullptr;
    if (selected) {
        panel = new DirectChatPanel(m_state, *selected, this);
        panel->setObjectName(QLatin1String("dm-panel-") + *selected);
    } else {
        panel = new LobbyChatPanel(m_state, this);
    }
    m_panel = panel;
    m_column->addWidget(m_panel, 1);
    setFocusProxy(panel->inputField());
    if (takeFocus)
        panel->inputField()->setFocus(Qt::OtherFocusReason);
}

} // namespace halvern
