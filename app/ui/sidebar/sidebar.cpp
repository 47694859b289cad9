/*
 * Builds the main screen's left column and keeps it in step with AppState. Both the StateWatcher
 * and each edit of the search field call redraw. redraw refills the lobby row and reuses or
 * creates one contact row per peer matching the search. It deletes rows no longer shown and
 * re-places the list only when the contact order or the start-chat offer changed. Clicks and the
 * neighbour shortcut hand selectConversation's result to spawn. A row's selected mark is set only
 * in redraw, from selectedPeer.
 */
#include "ui/sidebar/sidebar.h"

#include "app_state.h"
#include "core/async.h"
#include "core/text.h"
#include "ui/common/app_theme.h"
#include "ui/common/icons.h"
#include "ui/common/input_field.h"
#include "ui/sidebar/sidebar_parts.h"
#include "ui/common/state_watcher.h"
#include "ui/common/time_format.h"
#include "core/log_channels.h"

#include <QAction>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace halvern {

using namespace sidebar;

namespace {

const QRegularExpression &startChatIdPattern()
{
    // The static is built once and then shared. It matches exactly six upper-case letters or
    // digits, e.g. "AB12CD" but not "ab12cd" or "AB12C".
    static const QRegularExpression pattern(QStringLiteral("^[A-Z0-9]{6}$"));
    return pattern;
}

} // namespace

QString avatarText(const QString &displayName)
{
    const QString name = trimmed(displayName);
    if (name.isEmpty())
        return QStringLiteral("?");
    return leadingGraphemes(name, 1).toUpper();
}

Sidebar::Sidebar(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_watcher(new StateWatcher(state, this, [this] { redraw(); })),
      m_search(new InputField(this)),
      m_scroll(new QScrollArea(this)),
      m_list(new RowList(m_scroll)),
      m_lobbyRow(new LobbyRow(m_list)),
      m_startChatRow(new StartChatRow(m_list)),
      m_footer(new SidebarFooter(state, this))
{
    const AppTheme &theme = AppTheme::light();
    setFixedWidth(width);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme.surface);
    setPalette(p);

    m_search->setObjectName(QStringLiteral("sidebar-search"));
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setToolTip(QStringLiteral("Search (Ctrl+K)"));
    m_search->installEventFilter(this);
    m_list->setToolTip(QStringLiteral("Next conversation: Ctrl+Tab or Alt+Down; previous: Ctrl+Shift+Tab or Alt+Up"));
    QAction *searchIcon =
        m_search->addAction(makeIcon(Icon::search, theme.mutedText, theme.mutedText), QLineEdit::LeadingPosition);
    searchIcon->setText(QStringLiteral("Search"));
    // Each keystroke redraws at once, outside the watcher's queued schedule.
    connect(m_search, &QLineEdit::textChanged, this, [this] { redraw(); });

    m_scroll->setWidget(m_list);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Both are transparent, so the sidebar's surface colour shows behind the rows.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);

    connect(m_lobbyRow, &QAbstractButton::clicked, this, [this] {
        spawn(m_state.selectConversation(std::nullopt), QStringLiteral("select lobby"), channels::appState);
    });
    connect(m_startChatRow, &QAbstractButton::clicked, this, [this] { startChat(); });
    connect(m_list, &sidebar::RowList::rowOpened, this, &Sidebar::conversationChosen);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *searchBox = new QVBoxLayout;
    searchBox->setContentsMargins(12, 12, 12, 8);
    searchBox->addWidget(m_search);
    layout->addLayout(searchBox);
    layout->addWidget(m_scroll, 1);
    layout->addWidget(m_footer);
    redraw();
}

Sidebar::~Sidebar() = default;

void Sidebar::focusSearch()
{
    m_search->setFocus(Qt::ShortcutFocusReason);
    m_search->selectAll();
}

void Sidebar::openNeighbour(int step)
{
    // Entry 0 stands for the lobby, followed by the contacts in their last placed order, which
    // already has the search filter applied.
    QList<std::optional<QString>> shown{std::nullopt};
    for (const QString &id : m_order.value_or(QStringList()))
        shown.append(id);
    // A selected peer missing from the shown rows gives -1, which is clamped to 0, so stepping
    // starts from the lobby.
    const qsizetype at = std::max<qsizetype>(0, shown.indexOf(m_state.selectedPeer()));
    // This modulo also wraps negative steps: with 4 shown entries, at 0 and step -1 gives ((-1 %
    // 4) + 4) % 4 = 3, the last row.
    const qsizetype next = ((at + step) % shown.size() + shown.size()) % shown.size();
    spawn(m_state.selectConversation(shown[next]), QStringLiteral("select conversation"), channels::appState);
}

// Escape clears the search; Down goes on to the rows below it.
bool Sidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Escape on an empty field is not consumed and goes on to other handlers.
        if (key->key() == Qt::Key_Escape && !m_search->text().isEmpty()) {
            m_search->clear();
            return true;
        }
        if (key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier) {
            m_list->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Sidebar::redraw()
{
    // The trimmed query is matched against the id pattern with its case kept. Its lower-case form
    // filters names and ids without regard to case.
    const QString query = trimmed(m_search->text());
    const QString filter = query.toLower();
    const QList<ContactRow> contacts = m_state.contacts();
    const std::optional<QString> &selected = m_state.selectedPeer();
    const QDateTime now = QDateTime::currentDateTime();

    const QList<ChatMessage> lobby = m_state.lobbyMessages();
    // The lobby row counts as selected when no peer is selected, and it has no presence dot.
    RowContent lobbyContent{QStringLiteral("Lobby"), {}, {}, m_state.lobbyUnread(), !selected, std::nullopt};
    if (!lobby.isEmpty()) {
        lobbyContent.preview = lobby.constLast().text();
        lobbyContent.time = formatRowTime(localTime(lobby.constLast().ts()), now);
    }
    m_lobbyRow->setContent(lobbyContent);

    // The offer needs a well-formed id that is not the user's own. A contact whose id equals the
    // query withdraws the offer in the loop below.
    bool offerStart = startChatIdPattern().match(query).hasMatch() && query != m_state.ownId();
    QStringList order;
    QList<QWidget *> rows{m_lobbyRow};
    QHash<QString, ContactRowWidget *> kept;
    for (const ContactRow &row : contacts) {
        if (row.peerId() == query)
            offerStart = false;
        if (!filter.isEmpty() && !row.displayName().toLower().contains(filter)
            && !row.peerId().toLower().contains(filter))
            continue;
        // When contacts repeats a peer id, only its first row is kept.
        if (kept.contains(row.peerId()))
            continue;
        // take() removes each reused widget from m_rows, so whatever is left there afterwards is
        // no longer shown.
        ContactRowWidget *widget = m_rows.take(row.peerId());
        if (!widget) {
            widget = new ContactRowWidget(row.peerId(), m_list);
            const QString id = row.peerId();
            connect(widget, &QAbstractButton::clicked, this, [this, id] {
                spawn(m_state.selectConversation(id), QStringLiteral("select conversation"), channels::appState);
            });
            widget->show();
        }
        const sidebar::Presence presence = !row.online() ? sidebar::Presence::offline
                                           : row.busy()  ? sidebar::Presence::busy
                                                         : sidebar::Presence::online;
        widget->setContent(RowContent{row.displayName(), row.preview().value_or(QString()),
                                      row.lastTs() ? formatRowTime(localTime(*row.lastTs()), now) : QString(),
                                      row.unread(), selected == row.peerId(), presence});
        kept.insert(row.peerId(), widget);
        order.append(row.peerId());
        rows.append(widget);
    }
    // Deletes contact rows that were filtered out or left the contacts, and kept becomes the new
    // map.
    qDeleteAll(m_rows);
    m_rows = std::move(kept);

    // A change of visibility, or a different id under a visible offer, needs the list re-placed,
    // because a hidden row takes no space.
    const bool startChanged =
        offerStart != m_startChatRow->isVisible() || (offerStart && query != m_startChatRow->query());
    if (offerStart)
        m_startChatRow->setQuery(query);
    m_startChatRow->setVisible(offerStart);
    rows.append(m_startChatRow);
    // m_order starts empty, so the first redraw always places the rows. Later, changes of content
    // alone only reach the rows through setContent.
    if (order != m_order || startChanged) {
        m_order = order;
        m_list->setRows(rows);
    }
    m_footer->redraw();
}

void Sidebar::startChat()
{
    const QString query = m_startChatRow->query();
    spawn(m_state.selectConversation(query), QStringLiteral("start chat"), channels::appState);
    // Clearing the field emits textChanged, so the sidebar redraws with an empty query and the
    // offer goes away.
    m_search->clear();
}

} // namespace halvern
