#pragma once

#include "chat/chat_state.h"

#include <QList>
#include <QString>

#include <optional>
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

// The two readers behind decodeHistory, apart so that a fuzzer can check that
// they agree. The first reads only the exact form encodeHistory writes and
// gives none for anything else; the second reads any JSON.
std::optional<QList<ChatMessage>> decodeWrittenHistory(const std::string &utf8);
QList<ChatMessage> decodeAnyHistory(const std::string &utf8);

} // namespace halvern
