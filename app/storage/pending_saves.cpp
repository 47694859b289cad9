/*
 * Counts unfinished save futures so that shutdown can wait. track attaches a self-deleting watcher
 * that lowers the count and emits idle at zero. drain runs a local event loop until idle or a
 * deadline.
 */
#include "storage/pending_saves.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QTimer>

namespace halvern {

PendingSaves &PendingSaves::instance()
{
    // Never destroyed: a save finishing during the process's exit must find it.
    static PendingSaves *saves = new PendingSaves;
    return *saves;
}

void PendingSaves::track(const QFuture<void> &save)
{
    if (save.isFinished())
        return;
    ++m_count;
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        if (--m_count == 0)
            emit idle();
    });
    watcher->setFuture(save);
}

bool PendingSaves::drain(std::chrono::milliseconds limit)
{
    if (m_count == 0)
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &PendingSaves::idle, &loop, &QEventLoop::quit);
    deadline.start(limit);
    emit hurry();
    // The count is checked again after hurry, so the loop is not entered when nothing is pending.
    if (m_count > 0)
        loop.exec();
    return m_count == 0;
}

} // namespace halvern
