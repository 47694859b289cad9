/*
 * Builds the strip above a conversation: a stack of lines (a title row with the lobby icon, an id
 * line and a status line) and a panel with call and rename buttons, both placed in one grid.
 * redraw is handed to a StateWatcher on the state and also runs once in the constructor; it
 * switches between lobby and peer modes, moving the status label between the title row and the
 * stack, and sets the title, id line, status text and colour and whether calling is allowed.
 * arrange runs on every resize and regrids only when the width crosses wideFrom, putting the
 * buttons beside the lines or under them.
 */
#include "ui/chat/conversation_header.h"

#include "app_state.h"
#include "ui/common/app_theme.h"
#include "ui/common/elided_label.h"
#include "ui/common/icons.h"
#include "ui/common/plain_text.h"
#include "ui/chat/rename_dialog.h"
#include "ui/common/state_watcher.h"
#include "ui/common/time_format.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvern {

namespace {

constexpr int iconButtonSize = 32;
constexpr int buttonGap = 4;

// Icon only, at least 32 by 32, no inner margin, tap area no larger than the button.
QToolButton *compactIconButton(Icon icon, const QString &tip, QWidget *parent)
{
    const AppTheme &theme = AppTheme::light();
    auto *button = new QToolButton(parent);
    button->setIcon(makeIcon(icon, theme.text, theme.offline));
    button->setIconSize(QSize(20, 20));
    button->setMinimumSize(iconButtonSize, iconButtonSize);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // Padding, margin and border are cleared so the 20-pixel icon sits in the 32-pixel box; the
    // hover background is the theme's background colour, inserted by name as a hex colour.
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 0px; margin: 0px; border: none; border-radius: 6px; }"
                                         " QToolButton:hover { background: %1; }")
                              .arg(theme.background.name()));
    return button;
}

} // namespace

ConversationHeader::ConversationHeader(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_watcher(new StateWatcher(state, this, [this] { redraw(); })),
      m_lobbyIcon(new IconView(Icon::conversation, AppTheme::light().primary, this)),
      m_title(new ElidedLabel(this)),
      m_idLine(new ElidedLabel(this)),
      m_status(new ElidedLabel(this)),
      m_lines(new QWidget(this)),
      m_buttons(new QWidget(this)),
      m_call(compactIconButton(Icon::call, QStringLiteral("Call"), m_buttons)),
      m_rename(compactIconButton(Icon::rename, QStringLiteral("Rename"), m_buttons)),
      m_grid(new QGridLayout(this))
{
    const AppTheme &theme = AppTheme::light();
    m_call->setObjectName(QStringLiteral("header-call"));
    m_rename->setObjectName(QStringLiteral("header-rename"));
    m_lobbyIcon->setObjectName(QStringLiteral("header-lobby-icon"));
    m_lobbyIcon->setFixedSize(24, 24);
    m_title->setFont(theme.largeTitle.font());
    setTextColor(m_title, theme.largeTitle.color);
    m_idLine->setFont(theme.small.font());
    setTextColor(m_idLine, theme.mutedText);
    m_status->setFont(AppTheme::font(13));

    // Title and count take their width and give it up only when the header is narrow.
    for (ElidedLabel *label : {m_title, m_status})
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The title row gets no parent widget; it is nested into the line stack below, which then owns
    // it.
    m_titleRow = new QHBoxLayout;
    m_titleRow->setSpacing(10);
    m_titleRow->addWidget(m_lobbyIcon);
    m_titleRow->addWidget(m_title);
    m_titleRow->addStretch(1);
    m_lineStack = new QVBoxLayout(m_lines);
    m_lineStack->setContentsMargins(0, 0, 0, 0);
    m_lineStack->setSpacing(2);
    m_lineStack->addLayout(m_titleRow);
    m_lineStack->addWidget(m_idLine);
    m_lineStack->addWidget(m_status);

    auto *buttons = new QHBoxLayout(m_buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(buttonGap);
    buttons->addWidget(m_call);
    buttons->addWidget(m_rename);

    m_grid->setContentsMargins(16, 10, 12, 10);
    m_grid->setHorizontalSpacing(8);
    m_grid->setVerticalSpacing(6);

    // The selected peer is read at click time, so the button acts on whichever peer is open; with
    // none selected the click does nothing.
    connect(m_call, &QToolButton::clicked, this, [this] {
        if (const auto &peer = m_state.selectedPeer())
            m_state.placeCall(*peer);
    });
    connect(m_rename, &QToolButton::clicked, this, [this] {
        if (const auto &peer = m_state.selectedPeer())
            showRenameDialog(this, m_state, *peer);
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // redraw fills the labels before arrange places them; m_wide starts empty, so this first
    // arrange always lays out the grid whatever the width.
    redraw();
    arrange();
}

void ConversationHeader::redraw()
{
    const AppTheme &theme = AppTheme::light();
    const QList<PeerPresence> peers = m_state.peers();
    const std::optional<QString> &peerId = m_state.selectedPeer();
    m_lobbyIcon->setVisible(!peerId);
    m_buttons->setVisible(peerId.has_value());
    // The lobby's count stands on the title's line, a peer's status below it.
    QBoxLayout *statusHome = peerId ? m_lineStack : m_titleRow;
    // The label is moved only when it is not already in its home layout. In the stack it is
    // appended after the id line; in the title row index 2 falls after the icon and title, before
    // the stretch.
    if (statusHome->indexOf(m_status) < 0) {
        m_lineStack->removeWidget(m_status);
        m_titleRow->removeWidget(m_status);
        statusHome->insertWidget(peerId ? statusHome->count() : 2, m_status);
    }
    // In the lobby the count is the size of the peers list, and the return skips the peer-only
    // work; the hidden buttons keep their last enabled state.
    if (!peerId) {
        m_title->setText(QStringLiteral("Lobby"));
        m_idLine->hide();
        m_status->setText(QString::number(peers.size()) + QLatin1String(" online"));
        setTextColor(m_status, theme.mutedText);
        m_status->setAccessibleName(m_status->text());
        return;
    }

    const auto entry =
        std::find_if(peers.begin(), peers.end(), [&](const PeerPresence &p) { return p.id() == *peerId; });
    const bool present = entry != peers.end();
    const bool busy = present && entry->busy();
    // Calling needs a connected state, no call under way, and the peer present and not busy.
    m_call->setEnabled(m_state.connectionStatus() == ConnectionStatus::connected
                       && m_state.callPhase() == CallPhase::idle && present && !busy);

    QString status;
    QColor color = theme.mutedText;
    // Status precedence: online, then busy, then the time of the conversation's last message, and
    // offline only for a peer that is absent and has no messages.
    if (present && !busy) {
        status = QStringLiteral("online");
        color = theme.online;
    } else if (busy) {
        status = QStringLiteral("busy");
    } else if (const QList<ChatMessage> conversation = m_state.conversation(*peerId); !conversation.isEmpty()) {
        status = QLatin1String("last message ") + formatClockTime(localTime(conversation.constLast().ts()));
    } else {
        status = QStringLiteral("offline");
    }
    m_title->setText(singleLine(m_state.displayName(*peerId)));
    const std::optional<QString> alias = m_state.aliasOf(*peerId);
    // The id line, the raw peer id in parentheses, shows only when an alias exists, since the
    // title then carries the display name instead.
    if (alias)
        m_idLine->setText(QLatin1Char('(') + *peerId + QLatin1Char(')'));
    m_idLine->setVisible(alias.has_value());
    m_status->setText(status);
    setTextColor(m_status, color);
    m_status->setAccessibleName(status);
}

void ConversationHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void ConversationHeader::arrange()
{
    // A width of 219 is narrow and 220 wide; a width that stays on the same side of the threshold
    // leaves the grid untouched.
    const bool wide = width() >= wideFrom;
    if (m_wide == wide)
        return;
    m_wide = wide;
    // Both widgets are taken out and put back so a switch never leaves them in their old cells;
    // the lines always stay at row 0, column 0.
    m_grid->removeWidget(m_lines);
    m_grid->removeWidget(m_buttons);
    m_grid->addWidget(m_lines, 0, 0);
    if (wide) {
        m_grid->addWidget(m_buttons, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
        m_grid->setColumnStretch(0, 1);
    } else {
        // Narrow: the buttons take a second row under the lines, aligned right.
        m_grid->addWidget(m_buttons, 1, 0, Qt::AlignRight);
    }
}

void ConversationHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::light().surface);
}

} // namespace halvern
