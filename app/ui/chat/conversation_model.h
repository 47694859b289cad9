#pragma once

#include "chat/chat_state.h"

#include <QObject>

#include <optional>

namespace halvern {

class AppState;

// The messages of one conversation (the lobby, or one peer's) as rows, read
// from the application state in place, with what each change did to them:
// an append or a new mark reports its own row, so a view touches that row
// only. Holds no copy of the list.
class ConversationModel : public QObject {
    Q_OBJECT

public:
    ConversationModel(AppState &state, std::optional<QString> peerId, QObject *parent = nullptr);

    const std::optional<QString> &peerId() const { return m_peerId; }
    int rowCount() const;
    const ChatMessage &message(int row) const;

signals:
    // `count` rows from `first` are new (at the end, or in front for a history).
    void rowsInserted(int first, int count);
    // The row's message has a new status or time.
    void rowChanged(int row);
    // Rows went away: every row is to be read again.
    void reset();

private:
    void apply(const ChatChange &change);

    const AppState &m_state;
    const std::optional<QString> m_peerId;
};

} // namespace halvern
