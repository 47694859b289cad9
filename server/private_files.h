#pragma once

#include <QString>

namespace halvern {

// Makes the database file and its folder readable by their owner only: both
// are created that way (never created open and then changed), and at every
// start a folder and files that others can read are tightened. Raises
// StoreError when the folder or the file cannot be created.
void preparePrivateDatabase(const QString &path);

} // namespace halvern
