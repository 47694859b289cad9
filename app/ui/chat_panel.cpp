/*
 * The shared base of the chat panels: a message list above an input bar that holds an InputField
 * and a round send button. Each redraw reads the conversation from the subclass's messages(),
 * compares it with the last read kept in m_shown, and touches only the rows that changed. A newly
 * appended message from someone else is announced. Cached sender names and the cached own id let a
 * rename or an account change rebuild rows whose messages did not change. After each sync, and
 * again on show, the list scrolls to its end if it now holds more rows than at the last automatic
 * scroll.
 */
#include "ui/chat_panel.h"

#include "app_state.h"
#include "ui/announcer.h"
#include "ui/app_theme.h"
#include "ui/time_format.h"
#include "ui/icons.h"
#include "ui/input_field.h"
#include "ui/message_list.h"
#include "ui/plain_text.h"
#include "ui/state_watcher.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QPainter>
#include <QSet>

namespace halvern {

namespace {

constexpr int narrowBelow = 250;
// How much of a new message is read out.
constexpr int announcedChars = 200;

// The band below the list: surface colour under a divider.
class InputBar final : public QWidget {
public:
    explicit InputBar(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = AppTheme::light();
        QPainter painter(this);
        painter.fillRect(rect(), theme.surface);
        painter.fillRect(QRect(0, 0, width(), 1), theme.border);
    }
    void resizeEvent(QResizeEvent *) override
    {
        // The divider takes the top pixel; a narrow bar keeps its room for the field.
        const int gap = width() < narrowBelow ? 4 : 10;
        // The layout is set only after the bar is built, so a resize can come before it exists.
        // Example: a 200 px bar gets margins 6, 5, 6, 4 and a 300 px bar gets 12, 11, 12, 10; the
        // extra top pixel clears the divider.
        if (layout())
            layout()->setContentsMargins(gap + 2, gap + 1, gap + 2, gap);
    }
};

// A round button in primary with a white paper plane.
class SendButton final : public QAbstractButton {
public:
    // With tab focus only, a click sends without taking the keyboard from the message field.
    explicit SendButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override { return QSize(44, 44); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = AppTheme::light();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isDown() ? theme.primary.darker(120) : theme.primary);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        if (hasFocus()) {
            painter.setPen(QPen(theme.onPrimary, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5));
        }
        const qreal icon = 20;
        // The 20 px icon box is centred but one pixel to the right: on the 44 px button its
        // top-left lands at (13, 12).
        const QRectF box(QRectF(rect()).center() - QPointF(icon / 2 - 1, icon / 2), QSizeF(icon, icon));
        paintIcon(painter, Icon::send, box, theme.onPrimary);
    }
};

bool sameMessage(const ChatMessage &a, const ChatMessage &b)
{
    // Texts are shared with the model, so most comparisons end at the pointer.
    return a.status() == b.status() && a.ts() == b.ts() && a.fromId() == b.fromId()
           && (a.text().constData() == b.text().constData() || a.text() == b.text());
}

} // namespace

MessageBubble messageBubble(const AppState &state, const ChatMessage &message)
{
    const bool mine = state.ownId() == message.fromId();
    return MessageBubble{mine ? QStringLiteral("You") : state.displayName(message.fromId()),
                         message.text(),
                         formatClockTime(localTime(message.ts())),
                         mine,
                         message.status() == ChatStatus::pending,
                         std::nullopt};
}

ChatPanel::ChatPanel(AppState &state, const Keys &keys, QWidget *parent) : QWidget(parent), m_state(state)
{
    const AppTheme &theme = AppTheme::light();
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, theme.background);
    setPalette(background);

    m_list = new MessageList(this);
    m_list->setKeyPrefix(keys.rowPrefix);

    auto *bar = new InputBar(this);
    m_input = new InputField(bar);
    m_input->setObjectName(keys.input);
    m_input->setPlaceholderText(QStringLiteral("Message"));
    m_input->setAccessibleName(QStringLiteral("Message"));
    m_input->setMaxGraphemes(AppState::maxChatLength);
    m_sendButton = new SendButton(bar);
    m_sendButton->setObjectName(keys.send);
    m_sendButton->setToolTip(QStringLiteral("Send"));
    m_sendButton->setAccessibleName(QStringLiteral("Send"));

    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setSpacing(8);
    barLayout->addWidget(m_input, 1);
    barLayout->addWidget(m_sendButton, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_list, 1);
    column->addWidget(bar);

    setFocusProxy(m_input);
    connect(m_input, &QLineEdit::returnPressed, this, [this] { send(); });
    connect(m_sendButton, &QAbstractButton::clicked, this, [this] { send(); });
    (new StateWatcher(state, this, [this] { redraw(); }))->schedule();
}

ChatPanel::~ChatPanel() = default;

void ChatPanel::redraw()
{
    sync(messages());
    scrollToEndIfGrown();
}

// Compares the new read with what the list shows: the common start and end
// keep their rows (updated where a status, time or name changed) and only
// the rows between are replaced.
void ChatPanel::sync(const QList<ChatMessage> &now)
{
    // This is false only on the first sync, whose rows are the opening history and are never
    // announced.
    const bool opened = std::exchange(m_synced, true);
    // A different own id changes every bubble's mine flag and label, so every kept row is rebuilt.
    const bool everyRow = m_state.ownId() != m_shownOwnId;
    m_shownOwnId = m_state.ownId();
    // This collects senders whose display name differs from the cached one; the cache is updated
    // in place, so each rename is acted on once.
    QSet<QString> renamed;
    for (auto it = m_shownSenderNames.begin(); it != m_shownSenderNames.end(); ++it) {
        QString name = m_state.displayName(it.key());
        if (name != it.value()) {
            renamed.insert(it.key());
            it.value() = std::move(name);
        }
    }
    // Nothing is done when nothing was renamed and the new read shares its data with the last one,
    // as an implicitly shared copy of an unchanged list does.
    if (!everyRow && renamed.isEmpty() && now.size() == m_shown.size() && now.constData() == m_shown.constData())
        return;

    // A kept row is rebuilt only when its bubble can differ: the own id changed, the sender was
    // renamed, or the status, time, sender or text changed.
    const auto refresh = [&](qsizetype row, const ChatMessage &before, const ChatMessage &after) {
        if (everyRow || renamed.contains(after.fromId()) || !sameMessage(before, after))
            m_list->setBubble(int(row), bubble(after));
    };
    const qsizetype oldSize = m_shown.size();
    const qsizetype newSize = now.size();
    qsizetype head = 0;
    for (; head < oldSize && head < newSize && m_shown[head].msgId() == now[head].msgId(); ++head)
        refresh(head, m_shown[head], now[head]);
    qsizetype tail = 0;
    // This finds the common end, stopping at head so the two never overlap. Example: shown a, b, c
    // and now a, b, x, c give head 2 and tail 1. Tail rows use their old indexes, which hold
    // because replaceRows runs afterwards.
    for (; tail < oldSize - head && tail < newSize - head
           && m_shown[oldSize - 1 - tail].msgId() == now[newSize - 1 - tail].msgId();
         ++tail)
        refresh(oldSize - 1 - tail, m_shown[oldSize - 1 - tail], now[newSize - 1 - tail]);

    // The rows between head and tail are replaced in one call; in the example, no old rows at
    // index 2 give way to the single row x.
    if (head + tail < oldSize || head + tail < newSize) {
        QList<MessageList::Row> rows;
        rows.reserve(newSize - head - tail);
        for (qsizetype i = head; i < newSize - tail; ++i) {
            const ChatMessage &message = now[i];
            // Only senders of inserted rows join the name cache. The first sync starts from an
            // empty m_shown and inserts every row, so it covers all senders shown then.
            if (!m_shownSenderNames.contains(message.fromId()))
                m_shownSenderNames.insert(message.fromId(), m_state.displayName(message.fromId()));
            rows.append(MessageList::Row{message.msgId(), bubble(message)});
        }
        m_list->replaceRows(int(head), int(oldSize - head - tail), rows);
        // A message from someone else arriving in the open conversation is read out.
        const bool appended = head == oldSize && tail == 0 && opened;
        // An append means the old rows are the start of a longer list, so rows holds at least one
        // row. Only the newest is read out, cut to announcedChars before breaks are flattened.
        if (appended && !rows.constLast().bubble.mine) {
            const MessageBubble &last = rows.constLast().bubble;
            announce(this, last.senderLabel + QLatin1String(": ") + singleLine(last.text.left(announcedChars)));
        }
    }
    // This is the baseline for the next read; sharing its data lets an unchanged read end at the
    // pointer check.
    m_shown = now;
}

// A list that grew since the last automatic scroll jumps to its newest
// message, as soon as it is on screen.
void ChatPanel::scrollToEndIfGrown()
{
    // m_scrolledCount never falls when rows go away: after a scroll at 10 rows, a drop to 8 and a
    // return to 10 do not scroll, but 11 does. A hidden list waits for showEvent.
    if (m_shown.size() <= m_scrolledCount || !m_list->isVisible())
        return;
    m_scrolledCount = m_shown.size();
    m_list->scrollToEnd();
}

void ChatPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scrollToEndIfGrown();
}

} // namespace halvern
