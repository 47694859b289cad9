// Feeds arbitrary "config.json" bytes to the configuration parser. It refuses
// only with FormatError or the type error; a syntax error names the offset
// and nothing of the text; what it accepts holds every rule of the format.
#include "config_file.h"
#include "core/errors.h"
#include "fuzz_support.h"

#include <QRegularExpression>

#include <algorithm>
#include <string_view>

using namespace halvern;
using fuzzing::require;

namespace {
bool isTurn(const QString &url)
{
    const QString normal = url.trimmed().toLower();
    return normal.startsWith(QLatin1String("turn:")) || normal.startsWith(QLatin1String("turns:"));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QRegularExpression syntax(QStringLiteral("^config\\.json: not valid JSON, offset=\\d+$"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<AppConfig> config;
    try {
        config = parseAppConfig(bytes);
    } catch (const FormatError &e) {
        require(e.message().startsWith(QLatin1String("config.json: ")));
        if (e.offset())
            require(syntax.match(e.message()).hasMatch());
        return 0;
    } catch (const std::runtime_error &e) {
        require(std::string_view(e.what()) == "config.json: not a JSON object");
        return 0;
    }
    require(!config->serverUrl().scheme().isEmpty() && !config->serverUrl().host().isEmpty());
    for (const IceServer &server : config->iceServers()) {
        require(!server.urls.isEmpty());
        for (const QString &url : server.urls)
            require(!url.isEmpty());
        require(!server.username || !server.username->isEmpty());
        require(!server.credential || !server.credential->isEmpty());
        if (std::any_of(server.urls.begin(), server.urls.end(), isTurn))
            require(server.username && server.credential);
    }
    return 0;
}
