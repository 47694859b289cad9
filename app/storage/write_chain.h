#pragma once

#include "core/async.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>

namespace halvern {

// Orders the writes of one file: each step starts once every earlier step has
// finished, whether it succeeded or failed, so a failed write never blocks
// the next one and fails only its own caller.
class WriteChain {
public:
    // `step` is called with no arguments and gives a QCoro::Task<void>; it
    // must capture what it writes by value. Gives the completion of this step.
    template<typename F>
    QFuture<void> enqueue(F step)
    {
        QFuture<void> run = share(after(m_tail, std::move(step)));
        m_tail = run;
        return run;
    }

private:
    template<typename F>
    static QCoro::Task<void> after(QFuture<void> previous, F step)
    {
        try {
            co_await previous;
        } catch (...) {
            // Reported to the caller of that step already.
        }
        co_await step();
    }

    QFuture<void> m_tail = completed();
};

} // namespace halvern
