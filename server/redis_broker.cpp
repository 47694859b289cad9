#include "redis_broker.h"

#include "core/log.h"

#include <QRegularExpression>

#include <hiredis/hiredis.h>

#include <csignal>
#include <string_view>
#include <vector>

namespace halvern {

namespace {

// Sets the owner and counts the epoch in one step; gives the owner before.
// An epoch at or below one the node has seen (the count was lost) is raised past it.
const QByteArray claimScript = QByteArrayLiteral("local before = redis.call('GET', KEYS[1]) "
                                                 "local epoch = redis.call('INCR', KEYS[2]) "
                                                 "if epoch <= tonumber(ARGV[2]) then "
                                                 "epoch = tonumber(ARGV[2]) + 1 redis.call('SET', KEYS[2], epoch) end "
                                                 "redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. epoch) "
                                                 "return {before, epoch}");
// Deletes the owner only if it is still the one given.
const QByteArray releaseScript = QByteArrayLiteral("if redis.call('GET', KEYS[1]) == ARGV[1] then "
                                                   "return redis.call('DEL', KEYS[1]) end return 0");
const QByteArray epochKey = QByteArrayLiteral("epoch");
const QByteArray allChannel = QByteArrayLiteral("nodes");

QByteArray nodeKey(const QString &node)
{
    return "node:" + node.toUtf8();
}

QByteArray ownerKey(const QString &id)
{
    return "owner:" + id.toUtf8();
}

std::optional<Ownership> ownershipOf(const redisReply *reply)
{
    if (!reply || reply->type != REDIS_REPLY_STRING)
        return std::nullopt;
    const QList<QByteArray> parts = QByteArray(reply->str, qsizetype(reply->len)).split(' ');
    if (parts.size() != 2)
        return std::nullopt;
    return Ownership{QString::fromUtf8(parts[0]), parts[1].toLongLong()};
}

timeval timeoutOf(std::chrono::milliseconds duration)
{
    return timeval{time_t(duration.count() / 1000), suseconds_t(duration.count() % 1000 * 1000)};
}

constexpr std::chrono::milliseconds answerTimeout{2000};

} // namespace

void RedisBroker::ContextDeleter::operator()(redisContext *context) const
{
    redisFree(context);
}

void RedisBroker::ReplyDeleter::operator()(redisReply *reply) const
{
    freeReplyObject(reply);
}

RedisBroker::RedisBroker(RedisAddress address, QString node, std::chrono::milliseconds heartbeatTtl, QObject *parent)
    : Broker(parent),
      m_address(std::move(address)),
      m_node(std::move(node)),
      m_heartbeatTtl(heartbeatTtl)
{
    // hiredis writes with write(): a connection the broker closed must fail
    // that call, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!isNodeName(m_node))
        throw BrokerError("a node's name may hold only letters, digits, '.', '_' and '-'");
    m_resubscribe.setSingleShot(true);
    m_resubscribe.setInterval(1000);
    connect(&m_resubscribe, &QTimer::timeout, this, [this] {
        try {
            subscribe();
        } catch (const BrokerError &) {
            m_resubscribe.start();
        }
    });
    m_commands = openConnection();
    subscribe();
}

RedisBroker::~RedisBroker()
{
    dropSubscription();
}

RedisBroker::Context RedisBroker::openConnection() const
{
    const timeval timeout = timeoutOf(answerTimeout);
    Context context(m_address.socketPath.isEmpty()
                        ? redisConnectWithTimeout(m_address.host.toUtf8().constData(), m_address.port, timeout)
                        : redisConnectUnixWithTimeout(m_address.socketPath.toUtf8().constData(), timeout));
    if (!context)
        throw BrokerError("cannot reach the broker: out of memory");
    if (context->err)
        throw BrokerError(std::string("cannot reach the broker: ") + context->errstr);
    redisSetTimeout(context.get(), timeout);
    // The password comes from the environment only: a command line is
    // visible to every local user.
    const QByteArray password = qgetenv("REDISCLI_AUTH");
    if (!password.isEmpty()) {
        const Reply reply(static_cast<redisReply *>(
            redisCommand(context.get(), "AUTH %b", password.constData(), size_t(password.size()))));
        if (!reply || reply->type == REDIS_REPLY_ERROR)
            throw BrokerError("the broker refused the password in REDISCLI_AUTH");
    }
    return context;
}

RedisBroker::Reply RedisBroker::command(const QList<QByteArray> &arguments)
{
    if (!m_commands)
        m_commands = openConnection();
    std::vector<const char *> values;
    std::vector<size_t> lengths;
    for (const QByteArray &argument : arguments) {
        values.push_back(argument.constData());
        lengths.push_back(size_t(argument.size()));
    }
    Reply reply(static_cast<redisReply *>(
        redisCommandArgv(m_commands.get(), int(values.size()), values.data(), lengths.data())));
    if (!reply) {
        // The connection is unusable after an error: the next call opens another.
        const std::string why = m_commands->errstr;
        m_commands.reset();
        throw BrokerError("broker connection lost: " + why);
    }
    if (reply->type == REDIS_REPLY_ERROR)
        throw BrokerError(std::string("broker refused: ") + std::string(reply->str, reply->len));
    return reply;
}

void RedisBroker::subscribe()
{
    dropSubscription();
    Context context = openConnection();
    const QByteArray own = nodeKey(m_node);
    // One answer per channel.
    if (redisAppendCommand(context.get(), "SUBSCRIBE %b %b", own.constData(), size_t(own.size()),
                           allChannel.constData(), size_t(allChannel.size()))
        != REDIS_OK)
        throw BrokerError("cannot subscribe to this node's channels");
    for (int channel = 0; channel < 2; ++channel) {
        void *answer = nullptr;
        const Reply reply(redisGetReply(context.get(), &answer) == REDIS_OK ? static_cast<redisReply *>(answer)
                                                                            : nullptr);
        if (!reply || reply->type == REDIS_REPLY_ERROR)
            throw BrokerError("cannot subscribe to this node's channels");
    }
    // Messages are read when they come, never waited for.
    redisSetTimeout(context.get(), timeval{0, 0});
    m_subscription = std::move(context);
    m_notifier = std::make_unique<QSocketNotifier>(m_subscription->fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readMessages(); });
    // What came with the subscription's answer.
    takeMessages();
}

void RedisBroker::dropSubscription()
{
    m_notifier.reset();
    m_subscription.reset();
}

void RedisBroker::readMessages()
{
    if (!m_subscription)
        return;
    // The socket is readable: this read does not wait.
    if (redisBufferRead(m_subscription.get()) != REDIS_OK) {
        log(QStringLiteral("broker subscription lost, subscribing again"), QStringLiteral("server"));
        dropSubscription();
        m_resubscribe.start();
        return;
    }
    takeMessages();
}

void RedisBroker::takeMessages()
{
    for (;;) {
        void *read = nullptr;
        if (redisGetReplyFromReader(m_subscription.get(), &read) != REDIS_OK || !read)
            return;
        const Reply reply(static_cast<redisReply *>(read));
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3
            && std::string_view(reply->element[0]->str, reply->element[0]->len) == "message")
            emit received(QByteArray(reply->element[2]->str, qsizetype(reply->element[2]->len)));
    }
}

void RedisBroker::heartbeat()
{
    command({"SET", nodeKey(m_node), "1", "PX", QByteArray::number(qint64(m_heartbeatTtl.count()))});
}

bool RedisBroker::isAlive(const QString &node)
{
    const Reply reply = command({"EXISTS", nodeKey(node)});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

std::pair<qint64, std::optional<Ownership>> RedisBroker::claim(const QString &id, qint64 known)
{
    const Reply reply =
        command({"EVAL", claimScript, "2", ownerKey(id), epochKey, m_node.toUtf8(), QByteArray::number(known)});
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[1]->type != REDIS_REPLY_INTEGER)
        throw BrokerError("broker: unexpected answer to a claim");
    return {reply->element[1]->integer, ownershipOf(reply->element[0])};
}

std::optional<Ownership> RedisBroker::owner(const QString &id)
{
    return ownershipOf(command({"GET", ownerKey(id)}).get());
}

bool RedisBroker::release(const QString &id, qint64 epoch)
{
    const Reply reply =
        command({"EVAL", releaseScript, "1", ownerKey(id), m_node.toUtf8() + ' ' + QByteArray::number(epoch)});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisBroker::publish(const QString &node, const QByteArray &payload)
{
    command({"PUBLISH", nodeKey(node), payload});
}

void RedisBroker::publishAll(const QByteArray &payload)
{
    command({"PUBLISH", allChannel, payload});
}

bool isNodeName(const QString &name)
{
    static const QRegularExpression nodeName(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    return nodeName.match(name).hasMatch();
}

RedisAddress parseRedisAddress(const QString &text)
{
    if (text.startsWith(u'/'))
        return RedisAddress{{}, 0, text};
    QString rest = text;
    if (rest.startsWith(QStringLiteral("redis://")))
        rest = rest.mid(8);
    if (rest.endsWith(u'/'))
        rest.chop(1);
    if (rest.contains(u'@'))
        throw BrokerError("the broker's address must not hold a password; set REDISCLI_AUTH instead");
    static const QRegularExpression hostPort(QStringLiteral("^([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(?::(\\d{1,5}))?$"));
    const QRegularExpressionMatch match = hostPort.match(rest);
    const uint port = match.hasMatch() && match.hasCaptured(2) ? match.captured(2).toUInt() : 6379;
    if (!match.hasMatch() || port == 0 || port > 65535)
        throw BrokerError("the broker's address must be HOST:PORT, redis://HOST:PORT or a socket path");
    QString host = match.captured(1);
    if (host.startsWith(u'['))
        host = host.mid(1, host.size() - 2);
    return RedisAddress{host, quint16(port), {}};
}

} // namespace halvern
