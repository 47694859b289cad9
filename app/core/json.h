#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace halvern {

// Keeps member order, tells integers from floats.
using Json = nlohmann::ordered_json;

// Parses JSON text; a syntax error becomes a FormatError carrying the byte offset.
Json parseJson(const QString &text);
Json parseJson(const std::string &utf8);

// Compact JSON; characters outside ASCII are written as themselves.
QString dumpJson(const Json &json);
std::string dumpJsonUtf8(const Json &json);

inline std::string toUtf8(const QString &text)
{
    return text.toStdString();
}
inline QString fromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

// Reads a member that is known to be a JSON string.
inline QString stringOf(const Json &value)
{
    return fromUtf8(value.get_ref<const std::string &>());
}

} // namespace halvern
