#include "ui/chat/lobby_chat_panel.h"

#include "app_state.h"
#include "ui/common/input_field.h"

namespace halvern {

namespace {

// A lobby message: no status mark, whoever wrote it.
class ChatMessageRow {
public:
    ChatMessageRow(const AppState &state, const ChatMessage &message) : m_state(state), m_message(message) {}

    MessageBubble bubble() const { return messageBubble(m_state, m_message); }

private:
    const AppState &m_state;
    const ChatMessage &m_message;
};

} // namespace

LobbyChatPanel::LobbyChatPanel(AppState &state, QWidget *parent)
    : ChatPanel(state, Keys{QStringLiteral("chat-msg-"), QStringLiteral("chat-input"), QStringLiteral("chat-send")},
                std::nullopt, parent)
{
}

MessageBubble LobbyChatPanel::bubble(const ChatMessage &message) const
{
    return ChatMessageRow(state(), message).bubble();
}

// The text goes as typed; the state trims it and may refuse it, and a refused
// text stays in the field.
void LobbyChatPanel::send()
{
    if (state().sendLobbyMessage(inputField()->text()))
        inputField()->clear();
}

} // namespace halvern
