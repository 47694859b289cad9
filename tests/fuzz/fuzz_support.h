#pragma once

// Shared by the harnesses that reach the stores: an in-memory FileStore and a
// way to finish a task or completion without a test framework.
#include "storage/file_store.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QHash>

#include <cstdlib>
#include <exception>
#include <optional>

namespace halvern::fuzzing {

// The files of one run, in memory; reads and writes complete at once.
class MemoryFileStore final : public FileStore {
public:
    QHash<QString, QString> files;

    QCoro::Task<std::optional<QString>> read(QString name) override
    {
        const auto it = files.constFind(name);
        co_return it == files.cend() ? std::nullopt : std::optional(*it);
    }
    QCoro::Task<void> write(QString name, QString contents) override
    {
        files.insert(name, contents);
        co_return;
    }
    QCoro::Task<QString> keepAside(QString name) override
    {
        const QString kept = name + QLatin1String(".corrupt");
        if (const auto it = files.constFind(name); it != files.cend())
            files.insert(kept, *it);
        co_return files.remove(name) ? kept : QString();
    }
    QCoro::Task<QStringList> list() override { co_return files.keys(); }
};

// One application object for the process, so that queued completions run.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
}

namespace detail {
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error, bool &done)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline QCoro::Task<> settle(QCoro::Task<void> task, std::exception_ptr &error, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline void runUntil(const bool &done)
{
    // Everything here is in memory: a task that does not finish is stuck.
    int turns = 0;
    while (!done) {
        if (++turns > 100000)
            std::abort();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}
} // namespace detail

// Runs the event loop until `task` finishes; rethrows its exception.
template<typename T>
T finish(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    detail::settle(std::move(task), value, error, done);
    detail::runUntil(done);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void finish(QCoro::Task<void> task)
{
    std::exception_ptr error;
    bool done = false;
    detail::settle(std::move(task), error, done);
    detail::runUntil(done);
    if (error)
        std::rethrow_exception(error);
}

inline void finish(QFuture<void> future)
{
    finish([](QFuture<void> f) -> QCoro::Task<void> { co_await f; }(std::move(future)));
}

// Stops the run with a crash report that libFuzzer keeps as a finding.
[[noreturn]] inline void violated()
{
    std::abort();
}

inline void require(bool property)
{
    if (!property)
        violated();
}

} // namespace halvern::fuzzing
