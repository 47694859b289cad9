#pragma once

#include "chat/chat_state.h"

#include <QList>
#include <QString>

#include <string>

namespace halvern {

// The history file: one compact JSON array, oldest message first; each
// message an object with "msg_id", "from_id", "to" (null in the lobby),
// "text", "ts" (UTC, 3 or 6 fraction digits) and "status" ("delivered", or
// "accepted" for every other status), in that order.
QString encodeHistory(const QList<ChatMessage> &messages);

// Raises FormatError: with the byte offset of a JSON syntax error, or without
// an offset when the JSON is not an array of valid messages. A missing status
// and any other than "delivered" read as accepted.
QList<ChatMessage> decodeHistory(const std::string &utf8);

} // namespace halvern
