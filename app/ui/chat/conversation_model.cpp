/*
 * Forwards the application state's chat changes for one conversation as row signals, dropping
 * those for any other peer (an empty peerId matches only the lobby). rowCount and message read
 * chatRows afresh on each call, so the row passed to message must lie below rowCount.
 */
#include "ui/chat/conversation_model.h"

#include "app_state.h"

namespace halvern {

ConversationModel::ConversationModel(AppState &state, std::optional<QString> peerId, QObject *parent)
    : QObject(parent),
      m_state(state),
      m_peerId(std::move(peerId))
{
    connect(&state, &AppState::chatChanged, this, &ConversationModel::apply);
}

int ConversationModel::rowCount() const
{
    return int(m_state.chatRows(m_peerId).size());
}

const ChatMessage &ConversationModel::message(int row) const
{
    return m_state.chatRows(m_peerId)[row];
}

void ConversationModel::apply(const ChatChange &change)
{
    if (change.peerId != m_peerId)
        return;
    switch (change.kind) {
    case ChatChange::Kind::inserted:
        emit rowsInserted(int(change.row), int(change.count));
        return;
    case ChatChange::Kind::changed:
        emit rowChanged(int(change.row));
        return;
    case ChatChange::Kind::reset:
        emit reset();
        return;
    }
}

} // namespace halvern
