/*
 * Keeps peer aliases in memory as an ordered list of (peerId, alias) pairs, read from and written
 * to contacts.json through a GuardedFile. load fills the list or marks the file unusable. setAlias
 * checks the alias at once and queues persist on a SerialQueue, so writes run one at a time in
 * call order. persist builds the whole object from a copy, writes it, and only then replaces the
 * in-memory list, so a failed write leaves the aliases unchanged.
 */
#include "contacts/contacts_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/log_channels.h"
#include "storage/pending_saves.h"

#include <algorithm>

namespace halvern {

namespace {

const QString fileName = QStringLiteral("contacts.json");
const QString &channel = channels::contactsStore;

// A linear search by peer id, templated so it serves both the const list in aliasOf and the
// mutable copy in persist.
template<typename List>
auto findPeer(List &aliases, const QString &peerId)
{
    return std::find_if(aliases.begin(), aliases.end(), [&](const auto &entry) { return entry.first == peerId; });
}

} // namespace

ContactsStore::ContactsStore(FileStore &fileStore) : m_file(fileStore, fileName, channel)
{
}

std::optional<ContactsStore::Aliases> ContactsStore::parse(const QString &text)
{
    Json json;
    try {
        json = parseJson(text);
    } catch (const FormatError &e) {
        // Only the offset is logged, never the file's text, which holds alias text.
        log(QLatin1String("malformed contacts file, offset=")
                + (e.offset() ? QString::number(*e.offset()) : QStringLiteral("null")),
            channel);
        return std::nullopt;
    }
    if (!json.is_object()) {
        log(QStringLiteral("contacts file is not a JSON object"), channel);
        return std::nullopt;
    }
    Aliases aliases;
    for (const auto &[peerId, alias] : json.items()) {
        // One bad member discards the whole file.
        if (!alias.is_string()) {
            // The peer id is logged but the alias value is not.
            log(QLatin1String("contacts file has a non-string value, peerId=") + fromUtf8(peerId), channel);
            return std::nullopt;
        }
        aliases.append({fromUtf8(peerId), stringOf(alias)});
    }
    return aliases;
}

QCoro::Task<void> ContactsStore::load()
{
    // Cleared first so that every early return below leaves no aliases.
    m_aliases.clear();
    std::optional<QString> text;
    try {
        text = co_await m_file.read();
    } catch (...) {
        log(QLatin1String("failed to read contacts file, error=") + errorText(std::current_exception()), channel);
        co_return;
    }
    // An empty optional leaves the list empty without marking the file unusable.
    if (!text)
        co_return;
    if (std::optional<Aliases> aliases = parse(*text))
        m_aliases = std::move(*aliases);
    else
        m_file.markUnusable();
}

std::optional<QString> ContactsStore::aliasOf(const QString &peerId) const
{
    const auto it = findPeer(m_aliases, peerId);
    return it == m_aliases.end() ? std::nullopt : std::optional<QString>(it->second);
}

QStringList ContactsStore::aliasedPeerIds() const
{
    QStringList ids;
    ids.reserve(m_aliases.size());
    for (const auto &[peerId, alias] : m_aliases)
        ids.append(peerId);
    return ids;
}

QFuture<void> ContactsStore::setAlias(const QString &peerId, const QString &alias)
{
    QString clean = trimmed(alias);
    // The limit counts grapheme clusters, not UTF-16 units: for example, 32 flag emoji count as 32
    // even though they take 128 units, so they pass.
    if (graphemeCount(clean) > maxAliasLength)
        throw ArgumentError(QStringLiteral("alias must be at most 32 characters"));
    // The lambda copies peerId and the trimmed alias, but it holds the store only through this, so
    // the store must outlive the queued write.
    QFuture<void> write = m_writes.enqueue([this, peerId, clean] { return persist(peerId, clean); });
    PendingSaves::instance().track(write);
    return write;
}

QCoro::Task<void> ContactsStore::persist(QString peerId, QString alias)
{
    // Nothing has been written since the load failed, so the file's aliases are all there are.
    if (const std::optional<QString> text = co_await m_file.recover()) {
        if (std::optional<Aliases> stored = parse(*text))
            m_aliases = std::move(*stored);
        else
            m_file.markUnusable();
    }
    // A copy taken now sees every earlier change; memory changes only once the file has.
    Aliases next = m_aliases;
    const auto it = findPeer(next, peerId);
    // An empty alias removes the entry, and the file is rewritten even when the peer had no alias.
    if (alias.isEmpty()) {
        if (it != next.end())
            next.erase(it);
    } else if (it != next.end()) {
        it->second = alias;
    } else {
        next.append({peerId, alias});
    }
    // Json is an ordered_json, so members are written in list order and the file keeps first-set
    // order.
    Json json = Json::object();
    for (const auto &[id, name] : std::as_const(next))
        json[toUtf8(id)] = toUtf8(name);
    co_await m_file.write(dumpJson(json));
    // This is reached only after the write succeeds; if the write throws, this step is skipped and
    // m_aliases stays as it was.
    m_aliases = std::move(next);
}

} // namespace halvern
