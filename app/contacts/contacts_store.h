#pragma once

#include "storage/file_store.h"
#include "core/async.h"
#include "storage/guarded_file.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace halvern {

// The user's local aliases of peers, kept in "contacts.json" in the order
// they were first set. Must outlive its queued writes (it lives for the run).
class ContactsStore {
public:
    static constexpr qsizetype maxAliasLength = 32;

    explicit ContactsStore(FileStore &fileStore);
    ContactsStore(const ContactsStore &) = delete;
    ContactsStore &operator=(const ContactsStore &) = delete;

    // Replaces the aliases by the file's. Never fails: a missing, unreadable
    // or malformed file leaves no aliases; the first change read it again or
    // keeps it aside before writing.
    QCoro::Task<void> load();

    std::optional<QString> aliasOf(const QString &peerId) const;
    QStringList aliasedPeerIds() const;

    // Raises ArgumentError("alias must be at most 32 characters") at once for
    // an alias longer than 32 user-perceived characters after trimming. An
    // alias empty after trimming removes the peer's alias. The completion
    // finishes when the change is written and in effect, or fails with the
    // write's error, leaving the aliases as they were.
    QFuture<void> setAlias(const QString &peerId, const QString &alias);

private:
    using Aliases = QList<std::pair<QString, QString>>;

    // The aliases of a contacts file; none, with a log line, when it is not usable.
    static std::optional<Aliases> parse(const QString &text);
    QCoro::Task<void> persist(QString peerId, QString alias);

    GuardedFile m_file;
    Aliases m_aliases;
    SerialQueue m_writes;
};

} // namespace halvern
