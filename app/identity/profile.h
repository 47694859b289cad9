#pragma once

#include <QString>
#include <QStringList>

namespace halvern {

// The profile chosen by "--profile NAME" or "--profile=NAME" (the last one
// wins), "default" without one. Raises FormatError for an invalid name.
QString profileNameFromArgs(const QStringList &args);

} // namespace halvern
