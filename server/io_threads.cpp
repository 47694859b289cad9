/*
 * Starts the I/O threads, each with one ConnectionHost moved onto it. Hosts are handed out in turn
 * by next(). On destruction, each host ends its connections on its own thread before the threads
 * are stopped.
 */
#include "io_threads.h"

namespace halvern {

IoThreads::IoThreads(const ServerSettings &settings)
{
    // A setting of 0 or less still gives one thread.
    for (int i = 0; i < std::max(1, settings.ioThreads); ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("io-%1").arg(i));
        // Created without a parent so it can move threads, and deleted on its own thread once that
        // thread finishes.
        auto *host = new ConnectionHost(settings, &m_pulse);
        host->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, host, &QObject::deleteLater);
        thread->start();
        m_hosts.push_back(host);
        m_threads.push_back(std::move(thread));
    }
}

IoThreads::~IoThreads()
{
    for (ConnectionHost *host : m_hosts)
        QMetaObject::invokeMethod(host, &ConnectionHost::releaseAll, Qt::BlockingQueuedConnection);
    for (const std::unique_ptr<QThread> &thread : m_threads) {
        thread->quit();
        thread->wait();
    }
}

ConnectionHost *IoThreads::next()
{
    // An atomic counter modulo the host count: with 3 hosts, calls get 0, 1, 2, 0, and so on.
    return m_hosts[m_next.fetch_add(1, std::memory_order_relaxed) % m_hosts.size()];
}

qint64 IoThreads::backlog() const
{
    // The worst host, not the sum.
    qint64 largest = 0;
    for (const ConnectionHost *host : m_hosts)
        largest = std::max(largest, host->backlog());
    return largest;
}

} // namespace halvern
