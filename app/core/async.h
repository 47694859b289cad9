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

namespace halvern {

// Worker threads for file I/O; completions resume on the awaiting thread.
QThreadPool *ioPool();

// Runs `work` on the I/O pool and resumes the caller on its own thread; an
// exception thrown by `work` is rethrown to the caller unchanged.
template<typename F>
QCoro::Task<std::invoke_result_t<F>> runOnIoPool(F work)
{
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice, releasing what the callable captured once too often.
    auto job = [work = std::move(work)]() mutable {
        Outcome o;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                o.value = true;
            } else {
                o.value.emplace(work());
            }
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    };
    Outcome outcome = co_await QtConcurrent::run(ioPool(), std::move(job));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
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

// Runs `f` on `context`'s thread after the current operation has returned.
template<typename F>
void post(QObject *context, F f)
{
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

} // namespace halvern
