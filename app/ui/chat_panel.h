#pragma once

#include "chat/chat_state.h"
#include "ui/message_bubble.h"

#include <QHash>
#include <QList>
#include <QWidget>

#include <optional>

class QAbstractButton;

namespace halvern {

class AppState;
class InputField;
class MessageList;

// What every row shows of a message: sender label ("You" for the user's
// own), text, clock time and pending state; the mark is the row kind's.
MessageBubble messageBubble(const AppState &state, const ChatMessage &message);

// What the lobby and the direct panels share: the message list kept in step
// with the application state, and the input bar below it. A subclass names
// its messages, turns one into a bubble and sends.
class ChatPanel : public QWidget {
    Q_OBJECT

public:
    ~ChatPanel() override;

    MessageList *messageList() const { return m_list; }
    InputField *inputField() const { return m_input; }
    QAbstractButton *sendButton() const { return m_sendButton; }

protected:
    // Element keys: each row is keyed `rowPrefix` followed by its message identifier.
    struct Keys {
        QString rowPrefix;
        QString input;
        QString send;
    };

    ChatPanel(AppState &state, const Keys &keys, QWidget *parent);

    AppState &state() const { return m_state; }

    void showEvent(QShowEvent *event) override;

private:
    // The conversation, oldest first.
    virtual QList<ChatMessage> messages() const = 0;
    virtual MessageBubble bubble(const ChatMessage &message) const = 0;
    // Runs on Enter and on the send button.
    virtual void send() = 0;

    void redraw();
    void sync(const QList<ChatMessage> &messages);
    void scrollToEndIfGrown();

    AppState &m_state;
    MessageList *m_list = nullptr;
    InputField *m_input = nullptr;
    QAbstractButton *m_sendButton = nullptr;

    // What the list shows, as last read: compared with each new read so that
    // only the rows that changed are touched.
    QList<ChatMessage> m_shown;
    // The first read is what the panel opened with; later appends are news.
    bool m_synced = false;
    std::optional<QString> m_shownOwnId;
    QHash<QString, QString> m_shownSenderNames;
    // The count at the last automatic scroll.
    qsizetype m_scrolledCount = 0;
};

} // namespace halvern
