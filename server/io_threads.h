#pragma once

#include "connection_host.h"
#include "server_settings.h"

#include <QThread>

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
    ConnectionHost *next();
    // The largest backlog of one host (ConnectionHost::backlog()).
    qint64 backlog() const;

private:
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<ConnectionHost *> m_hosts;
    size_t m_next = 0;
};

} // namespace halvern
