#include "ui/chat/chat_panel.h"

#include "app_state.h"
#include "ui/common/announcer.h"
#include "ui/common/app_theme.h"
#include "ui/chat/conversation_model.h"
#include "ui/common/icons.h"
#include "ui/common/input_field.h"
#include "ui/common/time_format.h"
#include "ui/common/plain_text.h"
#include "ui/common/state_watcher.h"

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
        if (layout())
            layout()->setContentsMargins(gap + 2, gap + 1, gap + 2, gap);
    }
};

// A round button in primary with a white paper plane.
class SendButton final : public QAbstractButton {
public:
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
        const QRectF box(QRectF(rect()).center() - QPointF(icon / 2 - 1, icon / 2), QSizeF(icon, icon));
        paintIcon(painter, Icon::send, box, theme.onPrimary);
    }
};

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

ChatPanel::ChatPanel(AppState &state, const Keys &keys, std::optional<QString> peerId, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_model(new ConversationModel(state, std::move(peerId), this))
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
    connect(m_model, &ConversationModel::rowsInserted, this, &ChatPanel::insertRows);
    connect(m_model, &ConversationModel::rowChanged, this, [this](int row) {
        if (m_filled)
            m_list->setBubble(row, bubble(m_model->message(row)));
    });
    connect(m_model, &ConversationModel::reset, this, [this] {
        if (m_filled)
            fill();
    });
    (new StateWatcher(state, this, [this] { redraw(); }))->schedule();
}

ChatPanel::~ChatPanel() = default;

// Once per event-loop turn: the rows follow the model as it changes, what
// the model does not report (a renamed sender, the user's own identifier)
// and the read-out of a new message are caught up here.
void ChatPanel::redraw()
{
    if (!std::exchange(m_filled, true))
        fill();
    else
        refreshSenders();
    if (const std::optional<MessageBubble> arrival = std::exchange(m_arrival, std::nullopt))
        announce(this, arrival->senderLabel + QLatin1String(": ") + singleLine(arrival->text.left(announcedChars)));
    scrollToEndIfGrown();
}

// Every row anew; a message that stays keeps what was measured of it.
void ChatPanel::fill()
{
    m_shownOwnId = m_state.ownId();
    m_list->replaceRows(0, m_list->count(), rowsOf(0, m_model->rowCount()));
}

void ChatPanel::insertRows(int first, int count)
{
    if (!m_filled)
        return;
    QList<MessageList::Row> rows = rowsOf(first, count);
    // A message from someone else arriving in the open conversation is read out.
    if (first + count == m_model->rowCount())
        m_arrival = rows.constLast().bubble.mine ? std::nullopt : std::optional(rows.constLast().bubble);
    m_list->replaceRows(first, 0, rows);
}

QList<MessageList::Row> ChatPanel::rowsOf(int first, int count)
{
    QList<MessageList::Row> rows;
    rows.reserve(count);
    for (int i = first; i < first + count; ++i) {
        const ChatMessage &message = m_model->message(i);
        if (!m_shownSenderNames.contains(message.fromId()))
            m_shownSenderNames.insert(message.fromId(), m_state.displayName(message.fromId()));
        rows.append(MessageList::Row{message.msgId(), bubble(message)});
    }
    return rows;
}

// A renamed sender's rows, or all of them when the user's own identifier changed.
void ChatPanel::refreshSenders()
{
    const bool everyRow = m_state.ownId() != m_shownOwnId;
    m_shownOwnId = m_state.ownId();
    QSet<QString> renamed;
    for (auto it = m_shownSenderNames.begin(); it != m_shownSenderNames.end(); ++it) {
        QString name = m_state.displayName(it.key());
        if (name != it.value()) {
            renamed.insert(it.key());
            it.value() = std::move(name);
        }
    }
    if (!everyRow && renamed.isEmpty())
        return;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const ChatMessage &message = m_model->message(row);
        if (everyRow || renamed.contains(message.fromId()))
            m_list->setBubble(row, bubble(message));
    }
}

// A list that grew since the last automatic scroll jumps to its newest
// message, as soon as it is on screen.
void ChatPanel::scrollToEndIfGrown()
{
    if (m_list->count() <= m_scrolledCount || !m_list->isVisible())
        return;
    m_scrolledCount = m_list->count();
    m_list->scrollToEnd();
}

void ChatPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scrollToEndIfGrown();
}

} // namespace halvern
