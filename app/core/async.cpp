/*
 * Creates the process-wide thread pools on first use, makes an already finished completion to
 * start SerialQueue's chain, and starts unawaited tasks whose failures are logged.
 */
#include "core/async.h"

namespace halvern {

namespace {
// Pools live until the process ends: work still queued at exit must find them.
QThreadPool *newPool(int threads)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(threads);
    return pool;
}
} // namespace

QThreadPool *ioPool()
{
    // The function-local static is created once on the first call, with thread-safe
    // initialization, and is never deleted.
    static QThreadPool *pool = newPool(4);
    return pool;
}

QThreadPool *computePool()
{
    static QThreadPool *pool = newPool(2);
    return pool;
}

QThreadPool *mediaPool()
{
    static QThreadPool *pool = newPool(2);
    return pool;
}

QFuture<void> completed()
{
    // Starting and finishing with no result gives a future that is already finished, so awaiting
    // it resumes at once.
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, QString what, QString channel)
{
    try {
        co_await std::move(task);
    } catch (...) {
        log(what + QLatin1String(" failed, error=") + errorText(std::current_exception()), channel);
    }
}
} // namespace

void spawn(QCoro::Task<> task, const QString &what, const QString &channel)
{
    // The guarded task is started and not awaited; its catch-all keeps a failure from escaping
    // unlogged.
    guarded(std::move(task), what, channel);
}

} // namespace halvern
