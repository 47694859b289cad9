#pragma once

#include "core/json.h"
#include "storage/file_store.h"
#include "storage/guarded_file.h"
#include "storage/save_coalescer.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace halvern {

// The identifier and secret the server issued; opaque to the client.
struct StoredIdentity {
    QString id;
    QString secret;

    Json toJson() const;
    // Raises FormatError when "id" or "secret" is not a string.
    static StoredIdentity fromJson(const Json &json);
    bool operator==(const StoredIdentity &) const = default;
};

// "identity.json" in the profile folder.
class IdentityStore {
public:
    explicit IdentityStore(FileStore &files);
    IdentityStore(const IdentityStore &) = delete;
    IdentityStore &operator=(const IdentityStore &) = delete;

    // None for a missing, unreadable or malformed file; never raises. Such a
    // file is kept aside when the next identity is saved.
    QCoro::Task<std::optional<StoredIdentity>> load();
    // Raises when the write fails; the newest identity is then written
    // again with back-off until it is on the disk.
    QCoro::Task<void> save(StoredIdentity identity);

private:
    QCoro::Task<void> write(StoredIdentity identity);

    GuardedFile m_file;
    SaveCoalescer<StoredIdentity> m_saves;
};

} // namespace halvern
