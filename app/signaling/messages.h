/*
 * Defines each signaling message as a plain struct that carries its wire name and reads and writes
 * itself as JSON, then gathers all of them into one variant. Outgoing messages are turned into
 * compact frame text by encodeMessage. Incoming server frames are read by parseServerMessage,
 * which raises on a bad frame. The signaling client decodes every text frame this way and logs and
 * drops any frame that raises, so one malformed frame never ends the connection.
 */
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>

#include <optional>
#include <string_view>
#include <variant>

namespace halvern {

// Each message carries its wire name as `type`, writes itself with `toJson`
// ("type" first, then its members in order, none as null) and, for the types
// the server sends, reads itself with `fromJson`. The client types can be read
// too: halvern-server uses those readers.

struct Hello {
    static constexpr std::string_view type = "hello";
    // The client fills id and secret together from its stored identity, or leaves both empty when
    // it has none loaded; its Hello never carries just one of the two.
    std::optional<QString> id;
    std::optional<QString> secret;
    Json toJson() const;
    static Hello fromJson(const Json &json);
};

struct Welcome {
    static constexpr std::string_view type = "welcome";
    QString id;
    // When a secret is present, the client saves the identity to disk before publishing this
    // Welcome, and holds every later frame back until then. A Welcome without a secret is
    // published at once, like any other message.
    std::optional<QString> secret;
    Json toJson() const;
    static Welcome fromJson(const Json &json);
};

struct Call {
    static constexpr std::string_view type = "call";
    QString toId;
    Json toJson() const;
    static Call fromJson(const Json &json);
};

struct Accept {
    static constexpr std::string_view type = "accept";
    QString callId;
    Json toJson() const;
    static Accept fromJson(const Json &json);
};

struct Reject {
    static constexpr std::string_view type = "reject";
    QString callId;
    Json toJson() const;
    static Reject fromJson(const Json &json);
};

// Has no members, so its JSON holds the "type" field alone.
struct Hangup {
    static constexpr std::string_view type = "hangup";
    Json toJson() const;
    static Hangup fromJson(const Json &json);
};

struct Offer {
    static constexpr std::string_view type = "offer";
    QString sdp;
    Json toJson() const;
    static Offer fromJson(const Json &json);
};

struct Answer {
    static constexpr std::string_view type = "answer";
    QString sdp;
    Json toJson() const;
    static Answer fromJson(const Json &json);
};

struct Ice {
    static constexpr std::string_view type = "ice";
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<qint64> sdpMLineIndex;
    Json toJson() const;
    static Ice fromJson(const Json &json);
};

struct Incoming {
    static constexpr std::string_view type = "incoming";
    QString fromId;
    QString callId;
    Json toJson() const;
    static Incoming fromJson(const Json &json);
};

struct Accepted {
    static constexpr std::string_view type = "accepted";
    QString fromId;
    Json toJson() const;
    static Accepted fromJson(const Json &json);
};

struct Rejected {
    static constexpr std::string_view type = "rejected";
    QString fromId;
    Json toJson() const;
    static Rejected fromJson(const Json &json);
};

struct SignalingError {
    static constexpr std::string_view type = "error";
    // The client compares this with "replaced": once such an error arrives, the client sets a flag
    // and makes no new connection attempt after the link is lost.
    QString code;
    QString detail;
    Json toJson() const;
    static SignalingError fromJson(const Json &json);
};

struct PeerGone {
    static constexpr std::string_view type = "peer_gone";
    QString peerId;
    Json toJson() const;
    static PeerGone fromJson(const Json &json);
};

struct PresenceEntry {
    QString id;
    bool busy = false;
    Json toJson() const;
    static PresenceEntry fromJson(const Json &json);
    // The defaulted comparison checks id and busy member by member.
    bool operator==(const PresenceEntry &) const = default;
};

struct Presence {
    static constexpr std::string_view type = "presence";
    QList<PresenceEntry> online;
    Json toJson() const;
    static Presence fromJson(const Json &json);
};

struct PresenceJoin {
    static constexpr std::string_view type = "presence_join";
    QString id;
    Json toJson() const;
    static PresenceJoin fromJson(const Json &json);
};

struct PresenceLeave {
    static constexpr std::string_view type = "presence_leave";
    QString id;
    Json toJson() const;
    static PresenceLeave fromJson(const Json &json);
};

struct PresenceUpdate {
    static constexpr std::string_view type = "presence_update";
    QString id;
    bool busy = false;
    Json toJson() const;
    static PresenceUpdate fromJson(const Json &json);
};

struct ChatSend {
    static constexpr std::string_view type = "chat_send";
    QString msgId;
    std::optional<QString> to;
    QString text;
    Json toJson() const;
    static ChatSend fromJson(const Json &json);
};

struct ChatAck {
    static constexpr std::string_view type = "chat_ack";
    QString msgId;
    QString ts;
    Json toJson() const;
    static ChatAck fromJson(const Json &json);
};

struct Chat {
    static constexpr std::string_view type = "chat";
    QString msgId;
    QString fromId;
    std::optional<QString> to;
    QString text;
    QString ts;
    Json toJson() const;
    static Chat fromJson(const Json &json);
};

struct ChatEntry {
    QString msgId;
    QString fromId;
    std::optional<QString> to;
    QString text;
    QString ts;
    Json toJson() const;
    static ChatEntry fromJson(const Json &json);
    // The defaulted comparison checks all five members, including whether `to` is present.
    bool operator==(const ChatEntry &) const = default;
};
// Lets ChatEntry serve as a hash key. Entries that are equal under the member-wise comparison must
// give equal hashes.
size_t qHash(const ChatEntry &entry, size_t seed = 0);

struct ChatHistory {
    static constexpr std::string_view type = "chat_history";
    QList<ChatEntry> messages;
    Json toJson() const;
    static ChatHistory fromJson(const Json &json);
};

struct ChatDelivered {
    static constexpr std::string_view type = "chat_delivered";
    QString msgId;
    Json toJson() const;
    static ChatDelivered fromJson(const Json &json);
};

// The closed family; dispatch with std::visit.
using SignalingMessage =
    std::variant<Hello, Welcome, Call, Accept, Reject, Hangup, Offer, Answer, Ice, Incoming, Accepted, Rejected,
                 SignalingError, PeerGone, Presence, PresenceJoin, PresenceLeave, PresenceUpdate, ChatSend, ChatAck,
                 Chat, ChatHistory, ChatDelivered>;

// The client puts this name in its log line when it drops an outgoing message.
QString typeOf(const SignalingMessage &message);
Json toJson(const SignalingMessage &message);
// Compact JSON text of one frame.
QString encodeMessage(const SignalingMessage &message);

// Reads one frame from the server; raises FormatError with the exact reason.
SignalingMessage parseServerMessage(const QString &text);

} // namespace halvern
