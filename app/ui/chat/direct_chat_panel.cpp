#include "ui/chat/direct_chat_panel.h"

#include "app_state.h"
#include "ui/common/input_field.h"

namespace halvern {

namespace {

// A direct message: the user's own carry a mark of how far they got.
class DirectMessageRow {
public:
    DirectMessageRow(const AppState &state, const ChatMessage &message) : m_state(state), m_message(message) {}

    MessageBubble bubble() const
    {
        MessageBubble bubble = messageBubble(m_state, m_message);
        if (bubble.mine)
            bubble.mark = mark(m_message.status());
        return bubble;
    }

private:
    static QString mark(ChatStatus status)
    {
        switch (status) {
        case ChatStatus::pending:
            return QStringLiteral("…");
        case ChatStatus::accepted:
            return QStringLiteral("✓");
        case ChatStatus::delivered:
            return QStringLiteral("✓✓");
        }
        Q_UNREACHABLE();
    }

    const AppState &m_state;
    const ChatMessage &m_message;
};

} // namespace

DirectChatPanel::DirectChatPanel(AppState &state, QString peerId, QWidget *parent)
    : ChatPanel(state, Keys{QStringLiteral("dm-msg-"), QStringLiteral("dm-input"), QStringLiteral("dm-send")}, peerId,
                parent),
      m_peerId(std::move(peerId))
{
}

MessageBubble DirectChatPanel::bubble(const ChatMessage &message) const
{
    return DirectMessageRow(state(), message).bubble();
}

// The text goes as typed; the state trims it and may refuse it, and a refused
// text stays in the field.
void DirectChatPanel::send()
{
    if (state().sendDirectMessage(m_peerId, inputField()->text()))
        inputField()->clear();
}

} // namespace halvern
