/*
 * Stamps call set-up steps on a monotonic millisecond clock and logs each as one line on the
 * call-setup channel.
 */
#include "call/setup_timeline.h"

#include "core/log.h"
#include "core/log_channels.h"

#include <chrono>

namespace halvern {

double setupClockMs()
{
    using namespace std::chrono;
    // The steady clock's epoch is unspecified, so only differences between two stamps carry
    // meaning.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void logSetupStep(const QString &step, const QString &who, double at)
{
    log(QLatin1String("step=") + step + QLatin1Char(' ') + who + QLatin1String(" at=") + QString::number(at, 'f', 3),
        channels::callSetup);
}

} // namespace halvern
