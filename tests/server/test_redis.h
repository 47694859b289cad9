#pragma once

#include "redis_broker.h"

#include <QProcess>
#include <QTemporaryDir>

namespace halvern::testing {

// A Redis server of the test's own on a Unix socket in a temporary folder,
// keeping nothing on disk; stopped and removed when this goes.
class TestRedis {
public:
    TestRedis();
    ~TestRedis();
    TestRedis(const TestRedis &) = delete;
    TestRedis &operator=(const TestRedis &) = delete;

    // The redis-server program, or empty when Redis is not installed.
    static QString program();

    // Why the server is not running, or empty when it is.
    QString problem() const { return m_problem; }
    bool start();
    void stop();
    RedisAddress address() const { return RedisAddress{{}, 0, m_dir.filePath(QStringLiteral("redis.sock"))}; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_problem;
};

} // namespace halvern::testing
