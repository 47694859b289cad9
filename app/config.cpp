/*
 * Builds the application configuration from config.json. The file is read on the IO thread pool.
 * fromJson requires a non-empty "server_url" that parses strictly as a URL with scheme and host,
 * and an "ice_servers" list of objects. Each entry needs non-empty URLs and may carry a non-empty
 * username and credential, and both are required once any URL is turn: or turns:. Every failed
 * check throws FormatError prefixed with "config.json: " and stops at the first problem.
 */
#include "config.h"

#include "config_file.h"
#include "core/async.h"
#include "core/errors.h"

#include <QFile>

namespace halvern {

namespace {

// Marked noreturn, so code after a failed check may assume the check passed.
[[noreturn]] void fail(const char *message)
{
    throw FormatError(QLatin1String("config.json: ") + QLatin1String(message));
}

QStringList parseIceServerUrls(const Json &entry)
{
    // A single string becomes a one-element list; otherwise a non-empty array of non-empty strings
    // is required, each case with its own message.
    const auto it = entry.find("urls");
    if (it != entry.end() && it->is_string()) {
        if (it->get_ref<const std::string &>().empty())
            fail("\"ice_servers\" entry \"urls\" must be a non-empty string");
        return {stringOf(*it)};
    }
    if (it == entry.end() || !it->is_array())
        fail("\"ice_servers\" entry \"urls\" must be a non-empty string or list of strings");
    if (it->empty())
        fail("\"ice_servers\" entry \"urls\" must be a non-empty list");
    QStringList urls;
    for (const Json &url : *it) {
        if (!url.is_string() || url.get_ref<const std::string &>().empty())
            fail("\"ice_servers\" entry \"urls\" must contain only non-empty strings");
        urls.append(stringOf(url));
    }
    return urls;
}

// An absent key is allowed and gives none; a present one must be a non-empty string, else message
// is thrown.
std::optional<QString> parseIceServerCredential(const Json &entry, const char *key, const char *message)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return std::nullopt;
    if (!it->is_string() || it->get_ref<const std::string &>().empty())
        fail(message);
    return stringOf(*it);
}

bool isTurnUrl(const QString &url)
{
    // Case and surrounding spaces are ignored: " TURNS:relay" counts, "stun:relay" does not.
    const QString normalized = url.trimmed().toLower();
    return normalized.startsWith(QLatin1String("turn:")) || normalized.startsWith(QLatin1String("turns:"));
}

void validateTurnCredentials(const IceServer &server)
{
    // Credentials are needed only when at least one URL is TURN; a STUN-only entry may leave both
    // out.
    if (std::any_of(server.urls.begin(), server.urls.end(), isTurnUrl) && (!server.username || !server.credential))
        fail("\"ice_servers\" entry has a turn:/turns: URL and requires non-empty \"username\" and \"credential\"");
}

QList<IceServer> parseIceServers(const Json &json)
{
    const auto it = json.find("ice_servers");
    // An empty list passes; only a missing or non-list value fails.
    if (it == json.end() || !it->is_array())
        fail("\"ice_servers\" must be present and be a list");
    QList<IceServer> servers;
    for (const Json &entry : *it) {
        if (!entry.is_object())
            fail("each \"ice_servers\" entry must be a JSON object");
        IceServer server;
        server.urls = parseIceServerUrls(entry);
        server.username = parseIceServerCredential(entry, "username",
                                                   "\"ice_servers\" entry \"username\" must be a non-empty string");
        server.credential = parseIceServerCredential(entry, "credential",
                                                     "\"ice_servers\" entry \"credential\" must be a non-empty string");
        validateTurnCredentials(server);
        servers.append(std::move(server));
    }
    return servers;
}

// The start-up failure is logged: user information (a password), path and
// query stay out of it.
QString describeForLog(const QUrl &url)
{
    // QUrl::port() gives -1 when the URL names no port, shown here as "none".
    return QLatin1String("scheme \"") + url.scheme() + QLatin1String("\", host \"") + url.host()
           + QLatin1String("\", port ") + (url.port() < 0 ? QStringLiteral("none") : QString::number(url.port()));
}

QUrl parseServerUrl(const Json &json)
{
    const auto it = json.find("server_url");
    if (it == json.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        fail("\"server_url\" must be a non-empty string");
    // StrictMode makes QUrl mark malformed input invalid instead of correcting it, so the
    // isValid() check below sees it.
    const QUrl url(stringOf(*it), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw FormatError(QLatin1String("config.json: \"server_url\" is not a valid URI with a scheme and a host (")
                          + describeForLog(url) + QLatin1Char(')'));
    return url;
}

} // namespace

AppConfig::AppConfig(QUrl serverUrl, QList<IceServer> iceServers)
    : m_serverUrl(std::move(serverUrl)),
      m_iceServers(std::move(iceServers))
{
}

AppConfig AppConfig::fromJson(const Json &json)
{
    // Parsed in its own statement so that a bad server_url is reported before any ice_servers
    // fault; as two arguments of one call, their order of evaluation would be unspecified.
    QUrl serverUrl = parseServerUrl(json);
    return AppConfig(std::move(serverUrl), parseIceServers(json));
}

// assetsDir is taken by value, so the coroutine frame holds its own copy across the suspension.
QCoro::Task<AppConfig> loadAppConfig(QString assetsDir)
{
    // Opening and reading the file block, so they run on the IO pool; a file that cannot be opened
    // throws runtime_error with Qt's error text.
    auto reading = runOnIoPool([path = assetsDir + QLatin1String("/config.json")] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("cannot read config.json: " + file.errorString()).toStdString());
        return file.readAll();
    });
    const QByteArray bytes = co_await std::move(reading);
    co_return parseAppConfig(bytes);
}

} // namespace halvern
