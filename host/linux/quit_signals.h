#pragma once

#include <QObject>

namespace halvern {

// SIGTERM and SIGINT end the run the way closing the window does: the event
// loop quits, so the application finishes its saves and exits with status 0.
// The handler only writes to a pipe; the event loop does the rest.
void quitOnSignals(QObject *owner);

} // namespace halvern
