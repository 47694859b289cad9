#include "core/async.h"

namespace halvern {

QThreadPool *ioPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return pool;
}

QThreadPool *computePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

QThreadPool *mediaPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

QFuture<void> completed()
{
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
    guarded(std::move(task), what, channel);
}

} // namespace halvern
