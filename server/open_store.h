#pragma once

#include "broker.h"
#include "server_settings.h"
#include "server_store.h"

#include <memory>

namespace halvern {

// The store the settings name: PostgreSQL when a connection string is set,
// else the SQLite file. Raises StoreError when it cannot be opened.
std::unique_ptr<ServerStore> openStore(const ServerSettings &settings);
// The broker of the cluster the settings name, or null for a lone node.
// Raises BrokerError when it cannot be reached.
std::unique_ptr<Broker> openBroker(const ServerSettings &settings);
// Which store, for the log: never a password (the settings hold none).
QString storeDescription(const ServerSettings &settings);

} // namespace halvern
