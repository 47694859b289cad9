#pragma once

#include "config.h"

#include <QByteArray>

namespace halvern {

// The bytes of "config.json". Raises FormatError: a syntax error names only
// the file and the offset, never the text around it (start-up logs its
// failure, and that text may be a TURN credential); a value that is not an
// object raises a type error.
AppConfig parseAppConfig(const QByteArray &bytes);

} // namespace halvern
