/*
 * Turns the bytes of config.json into an AppConfig; a JSON syntax error is rebuilt so its message
 * keeps only the file name and byte offset.
 */
#include "config_file.h"

#include "core/errors.h"

#include <stdexcept>

namespace halvern {

AppConfig parseAppConfig(const QByteArray &bytes)
{
    Json json;
    try {
        json = parseJson(bytes.toStdString());
    } catch (const FormatError &e) {
        // The parser's own message is dropped, and an unknown offset prints as 0.
        throw FormatError(QLatin1String("config.json: not valid JSON, offset=")
                              + QString::number(e.offset().value_or(0)),
                          e.offset());
    }
    if (!json.is_object())
        throw std::runtime_error("config.json: not a JSON object");
    return AppConfig::fromJson(json);
}

} // namespace halvern
