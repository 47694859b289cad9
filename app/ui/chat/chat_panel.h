#pragma once

#include "chat/chat_state.h"
#include "ui/chat/message_bubble.h"
#include "ui/chat/message_list.h"

#include <QHash>
#include <QList>
#include <QWidget>

#include <optional>

class QAbstractButton;

namespace halvern {

class AppState;
class ConversationModel;
class InputField;

// What every row shows of a message: sender label ("You" for the user's
// own), text, clock time and pending state; the mark is the row kind's.
MessageBubble messageBubble(const AppState &state, const ChatMessage &message);

// What the lobby and the direct panels share: the message list kept in step
// with one conversation's model, row by row, and the input bar below it. A
// subclass turns a message into a bubble and sends.
class ChatPanel : public QWidget {
    Q_OBJECT

public:
    ~ChatPanel() override;

    MessageList *messageList() const { return m_list; }
    ConversationModel *model() const { return m_model; }
    InputField *inputField() const { return m_input; }
    QAbstractButton *sendButton() const { return m_sendButton; }

protected:
    // Element keys: each row is keyed `rowPrefix` followed by its message identifier.
    struct Keys {
        QString rowPrefix;
        QString input;
        QString send;
    };

    // The lobby without a peerId.
    ChatPanel(AppState &state, const Keys &keys, std::optional<QString> peerId, QWidget *parent);

    AppState &state() const { return m_state; }

    void showEvent(QShowEvent *event) override;

private:
    virtual MessageBubble bubble(const ChatMessage &message) const = 0;
    // Runs on Enter and on the send button.
    virtual void send() = 0;

    void redraw();
    void fill();
    void insertRows(int first, int count);
    void refreshSenders();
    QList<MessageList::Row> rowsOf(int first, int count);
    void scrollToEndIfGrown();

    AppState &m_state;
    ConversationModel *m_model = nullptr;
    MessageList *m_list = nullptr;
    InputField *m_input = nullptr;
    QAbstractButton *m_sendButton = nullptr;

    // The rows are filled at the first redraw: what the panel opened with is
    // not news, later appends are.
    bool m_filled = false;
    // The newest message from someone else appended since the last redraw, to be read out.
    std::optional<MessageBubble> m_arrival;
    std::optional<QString> m_shownOwnId;
    QHash<QString, QString> m_shownSenderNames;
    // The count at the last automatic scroll.
    qsizetype m_scrolledCount = 0;
};

} // namespace halvern
