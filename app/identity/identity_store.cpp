/*
 * Keeps the issued identity as a two-field JSON object in one profile file. Loading reads through
 * the guarded file and turns every failure into an empty result; a malformed file is also marked
 * unusable. Saving passes through the save coalescer, which calls the private write to put the
 * serialized JSON on disk.
 */
#include "identity/identity_store.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/log_channels.h"

#include <QCoroFuture>

namespace halvern {

namespace {
const QString fileName = QStringLiteral("identity.json");
const QString &channel = channels::identityStore;
} // namespace

Json StoredIdentity::toJson() const
{
    return Json{{"id", toUtf8(id)}, {"secret", toUtf8(secret)}};
}

StoredIdentity StoredIdentity::fromJson(const Json &json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("identity.json: not a JSON object"));
    const auto id = json.find("id");
    const auto secret = json.find("secret");
    // Both keys must be present and hold strings; a number or null in either is rejected the same
    // as a missing key.
    if (id == json.end() || !id->is_string() || secret == json.end() || !secret->is_string())
        throw FormatError(QStringLiteral("identity.json: missing or invalid \"id\"/\"secret\""));
    return {stringOf(*id), stringOf(*secret)};
}

IdentityStore::IdentityStore(FileStore &files)
    : m_file(files, fileName, channel),
      m_saves([this](StoredIdentity identity) { return write(std::move(identity)); }, fileName, channel)
{
}

QCoro::Task<std::optional<StoredIdentity>> IdentityStore::load()
{
    std::optional<QString> text;
    try {
        // A read failure is logged with its error text and gives none, but the file is not marked
        // unusable, unlike malformed content below.
        text = co_await m_file.read();
    } catch (...) {
        log(QLatin1String("failed to read identity file, error=") + errorText(std::current_exception()), channel);
        co_return std::nullopt;
    }
    // An empty read result gives none without logging anything.
    if (!text)
        co_return std::nullopt;
    try {
        co_return StoredIdentity::fromJson(parseJson(*text));
    } catch (const FormatError &e) {
        m_file.markUnusable();
        // The message or the text could carry the secret: only the offset is logged.
        log(QLatin1String("malformed identity file, offset=")
                + (e.offset() ? QString::number(*e.offset()) : QStringLiteral("null")),
            channel);
        co_return std::nullopt;
    }
}

QCoro::Task<void> IdentityStore::save(StoredIdentity identity)
{
    co_await m_saves.request(std::move(identity));
}

QCoro::Task<void> IdentityStore::write(StoredIdentity identity)
{
    co_await m_file.write(dumpJson(identity.toJson()));
}

} // namespace halvern
