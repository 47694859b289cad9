#pragma once

#include <QString>

namespace halvern {

// A call's set-up step by step: one line per step on the "call.setup"
// channel, "step=offer-sent role=caller at=1234.5". `at` is in milliseconds
// on the monotonic clock, taken where the step happened (a streaming thread
// takes it there and logs it on the GUI thread), so the lines show where the
// time goes between the accept and the first picture.
double setupClockMs();
void logSetupStep(const QString &step, const QString &who, double at = setupClockMs());

} // namespace halvern
