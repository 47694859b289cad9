#pragma once

#include "ui/chat/chat_panel.h"

namespace halvern {

// The lobby's messages above an input bar; sends to everybody present.
class LobbyChatPanel : public ChatPanel {
    Q_OBJECT

public:
    explicit LobbyChatPanel(AppState &state, QWidget *parent = nullptr);

private:
    MessageBubble bubble(const ChatMessage &message) const override;
    void send() override;
};

} // namespace halvern
