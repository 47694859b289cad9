#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QDeadlineTimer>
#include <QTest>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace halvern::testing {

namespace detail {
template<typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
};

template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}
} // namespace detail

// Runs the event loop until `task` completes and gives its result, rethrowing
// its exception. A task still running after `timeoutMs` throws.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 10000)
{
    auto outcome = std::make_shared<detail::Outcome<T>>();
    detail::settle(std::move(task), outcome);
    QDeadlineTimer deadline(timeoutMs);
    while (!outcome->done && !deadline.hasExpired())
        QTest::qWait(5);
    if (!outcome->done)
        throw std::runtime_error("task did not complete in time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The same for a stored completion.
template<typename T>
T await(QFuture<T> future, int timeoutMs = 10000)
{
    return await([](QFuture<T> f) -> QCoro::Task<T> { co_return co_await f; }(std::move(future)), timeoutMs);
}

// Runs the event loop until `condition` holds or `timeoutMs` passes.
template<typename F>
bool waitUntil(F condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QTest::qWait(5);
    return condition();
}

} // namespace halvern::testing
