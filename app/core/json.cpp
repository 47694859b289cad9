#include "core/json.h"

#include "core/errors.h"

namespace halvern {

Json parseJson(const std::string &utf8)
{
    try {
        return Json::parse(utf8);
    } catch (const Json::parse_error &e) {
        // nlohmann reports the position one past the offending byte.
        const qint64 offset = e.byte > 0 ? qint64(e.byte) - 1 : 0;
        throw FormatError(QString::fromUtf8(e.what()), offset);
    } catch (const Json::out_of_range &) {
        // A number too large for a double ("1e999") is refused by the parser
        // with this type instead of a parse error; it names no position.
        throw FormatError(QStringLiteral("JSON number out of range"));
    }
}

Json parseJson(const QString &text)
{
    return parseJson(toUtf8(text));
}

std::string dumpJsonUtf8(const Json &json)
{
    // Texts come from QString and are valid UTF-16, so replacing never triggers;
    // it keeps dump() from throwing on a lone surrogate turned into bad UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString dumpJson(const Json &json)
{
    return fromUtf8(dumpJsonUtf8(json));
}

} // namespace halvern
