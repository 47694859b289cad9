#pragma once

#include "connection_host.h"
#include "server_settings.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace halvern {

// The I/O threads and the connection host each one runs; new connections
// go to them in turn.
class IoThreads {
public:
    explicit IoThreads(const ServerSettings &settings);
    // Ends every connection and stops the threads.
    ~IoThreads();
    IoThreads(const IoThreads &) = delete;
    IoThreads &operator=(const IoThreads &) = delete;

    const std::vector<ConnectionHost *> &hosts() const { return m_hosts; }
    // Safe from any thread.
    ConnectionHost *next();
    // The largest backlog of one host (ConnectionHost::backlog()).
    qint64 backlog() const;
    // Beaten by the logic thread, read by the hosts.
    LogicPulse &pulse() { return m_pulse; }

private:
    LogicPulse m_pulse;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<ConnectionHost *> m_hosts;
    std::atomic<size_t> m_next = 0;
};

} // namespace halvern
