#include "open_store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

namespace halvern {

std::unique_ptr<ServerStore> openStore(const ServerSettings &settings)
{
    if (!settings.postgres.isEmpty())
        return std::make_unique<PostgresStore>(settings.postgres, settings.historySize);
    return std::make_unique<SqliteStore>(settings.dbPath, settings.historySize);
}

QString storeDescription(const ServerSettings &settings)
{
    if (!settings.postgres.isEmpty())
        return QStringLiteral("postgresql ") + postgresTarget(settings.postgres);
    return settings.dbPath;
}

} // namespace halvern
