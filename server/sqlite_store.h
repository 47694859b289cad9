#pragma once

#include "sql_store.h"

namespace halvern {

// The store in one SQLite file beside the server: the embedded default. One
// writer, so a queue's usage is simply counted. Every commit is synced to the
// disk before anyone is told.
class SqliteStore : public SqlStore {
public:
    // Opens or creates the file (readable by its owner only) and its tables.
    SqliteStore(const QString &path, int historySize);

    qint64 sizeInBytes() override;
    QueueUsage queueUsage(const QString &recipient) override;

protected:
    QueueUsage lockQueueUsage(const QString &recipient) override;

private:
    bool hasColumn(const QString &table, const QString &column);
    void migrate();
};

} // namespace halvern
