#pragma once

#include "server_settings.h"

#include <QStringList>

namespace halvern {

// Reads halvern-server's arguments (the program name first). Raises
// ArgumentError with a message for the user on a bad value; --help and
// --version print and exit as QCommandLineParser does.
ServerSettings parseCommandLine(const QStringList &arguments);

// The database path used without --db: inside the server's own data folder.
QString defaultDatabasePath();

} // namespace halvern
