#pragma once

#include "core/time.h"

#include <QString>

#include <optional>

namespace halvern {

// One row of the sidebar's contact list, composed afresh each time from
// presence, aliases and chats. Defines no equality.
class ContactRow {
public:
    ContactRow(QString peerId, QString displayName, bool online, bool busy, int unread, std::optional<QString> preview,
               std::optional<UtcTime> lastTs)
        : m_peerId(std::move(peerId)),
          m_displayName(std::move(displayName)),
          m_online(online),
          m_busy(online && busy),
          m_unread(unread),
          m_preview(std::move(preview)),
          m_lastTs(lastTs)
    {
    }

    const QString &peerId() const { return m_peerId; }
    // The alias when one is set, else the identifier.
    const QString &displayName() const { return m_displayName; }
    bool online() const { return m_online; }
    // False whenever the peer is offline.
    bool busy() const { return m_busy; }
    int unread() const { return m_unread; }
    // The last message's text, "You: " first when the user wrote it; none without messages.
    const std::optional<QString> &preview() const { return m_preview; }
    const std::optional<UtcTime> &lastTs() const { return m_lastTs; }

private:
    QString m_peerId;
    QString m_displayName;
    bool m_online;
    bool m_busy;
    int m_unread;
    std::optional<QString> m_preview;
    std::optional<UtcTime> m_lastTs;
};

} // namespace halvern
