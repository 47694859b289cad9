// Feeds arbitrary "contacts.json" files to ContactsStore.load. The load never
// raises and gives unique peers; after one alias is set again, a fresh store
// reads the same aliases in the same order.
#include "contacts/contacts_store.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "fuzz_support.h"

#include <QSet>

using namespace halvern;
using fuzzing::require;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::ensureApplication();
    return 0;
}

namespace {
QList<std::pair<QString, QString>> aliasesOf(const ContactsStore &store)
{
    QList<std::pair<QString, QString>> aliases;
    for (const QString &peerId : store.aliasedPeerIds()) {
        const std::optional<QString> alias = store.aliasOf(peerId);
        require(alias.has_value());
        aliases.append({peerId, *alias});
    }
    return aliases;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    setLogHandler([](const QString &, const QString &) {});
    fuzzing::MemoryFileStore files;
    files.files.insert(QStringLiteral("contacts.json"),
                       QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    ContactsStore store(files);
    fuzzing::finish(store.load());
    const QList<std::pair<QString, QString>> aliases = aliasesOf(store);
    const QStringList peers = store.aliasedPeerIds();
    require(QSet<QString>(peers.begin(), peers.end()).size() == peers.size());

    if (!aliases.isEmpty()) {
        // Setting an alias a peer already has writes the file without changing it.
        const auto &[peerId, alias] = aliases.first();
        bool refused = false;
        try {
            fuzzing::finish(store.setAlias(peerId, alias));
        } catch (const ArgumentError &) {
            refused = true; // the file may hold an alias longer than a user may type
        }
        if (!refused && alias == trimmed(alias) && !alias.isEmpty()) {
            ContactsStore again(files);
            fuzzing::finish(again.load());
            require(aliasesOf(again) == aliases);
        }
    }
    setLogHandler({});
    return 0;
}
