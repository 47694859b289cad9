#pragma once

#include "broker.h"
#include "redis_call_book.h"
#include "shared_allowances.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <memory>

struct redisContext;
struct redisReply;

namespace halvern {

// Where a Redis server listens: a Unix socket path (starting with '/') or
// host and port.
struct RedisAddress {
    QString host;
    quint16 port = 6379;
    QString socketPath;
};

// Reads "HOST:PORT", "HOST" (port 6379), "redis://HOST[:PORT]" or a socket
// path; raises BrokerError for anything else, a password in it included.
RedisAddress parseRedisAddress(const QString &text);
// A node's name: 1 to 64 letters, digits, '.', '_' and '-'.
bool isNodeName(const QString &name);

// The Broker over Redis (hiredis): `node:{name}` keys with an expiry as
// heartbeats, `owner:{id}` = "node epoch" set by a script that also counts
// the epoch, and the channels `node:{name}` and `nodes` subscribed on a second connection
// whose socket the event loop watches. A lost connection is opened again at
// the next call (the subscription within a second).
class RedisBroker : public Broker, public SharedAllowances {
    Q_OBJECT

public:
    // `node`: this node's name, letters, digits, '-', '_' and '.' only.
    RedisBroker(RedisAddress address, QString node, std::chrono::milliseconds heartbeatTtl, QObject *parent = nullptr);
    ~RedisBroker() override;

    QString node() const override { return m_node; }
    Heartbeat heartbeat() override;
    bool isAlive(const QString &node) override;
    std::pair<qint64, std::optional<Ownership>> claim(const QString &id, qint64 known = 0) override;
    std::optional<Ownership> owner(const QString &id) override;
    bool release(const QString &id, qint64 epoch) override;
    std::optional<qint64> reclaim(const QString &id, qint64 epoch, qint64 known) override;
    Buried bury(const QString &restarted = QString()) override;
    CallBook &calls() override { return m_calls; }
    void publish(const QString &node, const QByteArray &payload) override;
    void publishAll(const QByteArray &payload) override;
    // Buckets `limit:{key}` (redis_allowances.cpp).
    bool take(const QString &key, double burst, double perSecond) override;

    // Runs a command, or a Lua script; the answer's texts: a nil as a null
    // array, an integer as its digits, an array's elements one by one.
    QList<QByteArray> run(const QList<QByteArray> &arguments);
    QList<QByteArray> evaluate(const QByteArray &script, const QList<QByteArray> &keys,
                               const QList<QByteArray> &arguments);

private:
    struct ContextDeleter {
        void operator()(redisContext *context) const;
    };
    struct ReplyDeleter {
        void operator()(redisReply *reply) const;
    };
    using Context = std::unique_ptr<redisContext, ContextDeleter>;
    using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

    Context openConnection() const;
    Reply command(const QList<QByteArray> &arguments);
    void subscribe();
    // Reads what the subscription's socket holds, then takes the messages.
    void readMessages();
    // Emits the messages read so far.
    void takeMessages();
    void dropSubscription();

    RedisAddress m_address;
    QString m_node;
    std::chrono::milliseconds m_heartbeatTtl;
    Context m_commands;
    Context m_subscription;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_resubscribe;
    RedisCallBook m_calls{*this};
};

} // namespace halvern
