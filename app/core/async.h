#pragma once

#include "core/errors.h"
#include "core/log.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvern {

// Worker threads for file I/O; completions resume on the awaiting thread.
QThreadPool *ioPool();
// Worker threads for CPU-heavy work taken off the GUI thread, such as
// decoding a large frame from the server.
QThreadPool *computePool();
// Worker threads for blocking media work (state changes, device probing,
// releasing pipelines): a stuck audio device must neither freeze the window
// nor hold up a save.
QThreadPool *mediaPool();

namespace detail {
template<typename R>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
};

template<typename R>
QCoro::Task<R> awaitOutcome(QFuture<Outcome<R>> future)
{
    Outcome<R> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}
} // namespace detail

// Runs `work` on `pool` and resumes the caller on its own thread; an
// exception thrown by `work` is rethrown to the caller unchanged.
// g++ 12 destroys a capturing lambda written inside a co_await expression
// twice: bind the task to a local first, then co_await the local.
template<typename F>
QCoro::Task<std::invoke_result_t<F>> runOnPool(QThreadPool *pool, F work)
{
    using R = std::invoke_result_t<F>;
    QFuture<detail::Outcome<R>> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        detail::Outcome<R> outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                outcome.value = true;
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    return detail::awaitOutcome<R>(std::move(future));
}

template<typename F>
QCoro::Task<std::invoke_result_t<F>> runOnIoPool(F work)
{
    return runOnPool(ioPool(), std::move(work));
}

template<typename F>
QCoro::Task<std::invoke_result_t<F>> runOnMediaPool(F work)
{
    return runOnPool(mediaPool(), std::move(work));
}

namespace detail {
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            promise->addResult(co_await std::move(task));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}
} // namespace detail

// Turns a started task into a completion that can be stored and awaited any
// number of times; a failure is rethrown to every awaiter.
template<typename T>
QFuture<T> share(QCoro::Task<T> task)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    detail::settle(std::move(task), promise);
    return future;
}

// A completed shared completion, for the start of a chain.
QFuture<void> completed();

// Starts a task nobody awaits. A failure would otherwise vanish silently, so
// it is logged on `channel` with `what` naming the work.
void spawn(QCoro::Task<> task, const QString &what, const QString &channel);

// Runs operations one after another on the thread that enqueues them. The
// rule for an earlier failure: each operation starts once the one before it
// has finished, whether that succeeded or failed; a failure reaches only the
// caller of the operation that failed and never holds up the ones after it.
// The queue's owner must outlive its queued operations (see CONTRIBUTING.md).
class SerialQueue {
public:
    // `operation` is called with no arguments and gives a QCoro::Task<void>;
    // it must capture what it works on by value or by a reference that lives
    // long enough. Gives the completion of this operation.
    template<typename F>
    QFuture<void> enqueue(F operation)
    {
        // The tail moves before the operation starts: one that does not
        // suspend runs now, and what it enqueues must still come after it.
        auto promise = std::make_shared<QPromise<void>>();
        QFuture<void> run = promise->future();
        promise->start();
        QFuture<void> previous = std::exchange(m_tail, run);
        detail::settle(after(std::move(previous), std::move(operation)), std::move(promise));
        return run;
    }

private:
    template<typename F>
    static QCoro::Task<void> after(QFuture<void> previous, F operation)
    {
        try {
            co_await previous;
        } catch (...) {
            // Reported to the caller of that operation already.
        }
        co_await operation();
    }

    QFuture<void> m_tail = completed();
};

// Runs `f` on `context`'s thread after the current operation has returned.
template<typename F>
void post(QObject *context, F f)
{
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

} // namespace halvern
