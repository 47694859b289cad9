#pragma once

#include "ui/chat/chat_panel.h"

namespace halvern {

// One direct conversation above an input bar. Made for one peer for its whole
// life: another conversation gets a panel of its own.
class DirectChatPanel : public ChatPanel {
    Q_OBJECT

public:
    DirectChatPanel(AppState &state, QString peerId, QWidget *parent = nullptr);

    const QString &peerId() const { return m_peerId; }

private:
    MessageBubble bubble(const ChatMessage &message) const override;
    void send() override;

    const QString m_peerId;
};

} // namespace halvern
