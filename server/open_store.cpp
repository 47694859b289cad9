/*
 * Picks the backends from the settings. A non-empty postgres string selects PostgreSQL over the
 * SQLite path, and an empty redis address means no broker.
 */
#include "open_store.h"

#include "postgres_store.h"
#include "redis_broker.h"
#include "sqlite_store.h"

namespace halvern {

std::unique_ptr<ServerStore> openStore(const ServerSettings &settings)
{
    if (!settings.postgres.isEmpty())
        return std::make_unique<PostgresStore>(settings.postgres, settings.historySize);
    return std::make_unique<SqliteStore>(settings.dbPath, settings.historySize);
}

std::unique_ptr<Broker> openBroker(const ServerSettings &settings)
{
    if (settings.redis.isEmpty())
        return nullptr;
    return std::make_unique<RedisBroker>(parseRedisAddress(settings.redis), settings.node, settings.heartbeatTtl);
}

QString storeDescription(const ServerSettings &settings)
{
    // This makes the same choice as openStore, so the log names the store that was actually
    // opened; postgresTarget keeps only the host, port, database and user.
    if (!settings.postgres.isEmpty())
        return QStringLiteral("postgresql ") + postgresTarget(settings.postgres);
    return settings.dbPath;
}

} // namespace halvern
