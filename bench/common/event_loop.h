#pragma once

// Waiting in a real event loop: a benchmark never spins on processEvents,
// which would burn a core of its own and falsify CPU and timing figures.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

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

// The longest event-loop turn, as the longest gap between two ticks of a
// 1 ms timer, from start() on.
class TurnWatch {
public:
    TurnWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            m_longestUs = std::max(m_longestUs, m_sinceTick.nsecsElapsed() / 1000);
            m_sinceTick.restart();
        });
    }
    void start()
    {
        m_sinceTick.start();
        m_ticker.start();
    }
    void stop() { m_ticker.stop(); }
    double longestMs() const { return double(m_longestUs) / 1000.0; }
    // The longest turn so far, then measuring afresh.
    double takeLongestMs()
    {
        const double longest = longestMs();
        m_longestUs = 0;
        return longest;
    }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longestUs = 0;
};

} // namespace halvern::bench
