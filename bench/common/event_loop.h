#pragma once

// Waiting in a real event loop: a benchmark never spins on processEvents,
// which would burn a core of its own and falsify CPU and timing figures.

#include <QEventLoop>
#include <QTimer>

namespace halvern::bench {

// Runs the event loop until `done` holds, checked every millisecond, or the
// time runs out. Gives whether `done` holds.
template<typename F>
bool waitFor(F done, int timeoutMs = 20000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

// Runs the event loop for `ms`.
inline void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace halvern::bench
