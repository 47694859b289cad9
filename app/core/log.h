#pragma once

#include <QString>

#include <functional>

namespace halvern {

// One line per call: time, channel, message. Never pass a secret, a chat or
// alias text, or the content of a frame or file.
void log(const QString &message, const QString &channel);

// Replaces the stderr writer (tests capture lines this way). An empty
// function restores the default.
using LogHandler = std::function<void(const QString &channel, const QString &message)>;
void setLogHandler(LogHandler handler);

} // namespace halvern
