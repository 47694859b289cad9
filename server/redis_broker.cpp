/*
 * Implements the cluster broker over Redis with hiredis, using two connections. Every request goes
 * over the command connection, which is opened when first needed and dropped after a transport
 * error. The second connection holds the subscription to this node's channel and the all-nodes
 * channel, and a QSocketNotifier watches its socket so messages are emitted as they arrive.
 * Ownership of an identity lives in `owner:{id}` as "node epoch" and is written by Lua scripts
 * that also count the shared epoch and keep the owner's users set, so claim, reclaim, release and
 * bury each run as one atomic step. Heartbeats are expiring `node:{name}` keys, which bury checks
 * to find dead nodes.
 */
#include "redis_broker.h"

#include "core/log.h"

#include <QRegularExpression>
#include <QUuid>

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
                                                 "redis.call('SADD', KEYS[3], ARGV[3]) "
                                                 "return {before, epoch}");
// Keeps this node's own claim, or claims what nobody holds; 0 when another
// node holds it.
const QByteArray reclaimScript = QByteArrayLiteral(
    "local now = redis.call('GET', KEYS[1]) "
    "if now == ARGV[1] .. ' ' .. ARGV[2] then redis.call('SADD', KEYS[3], ARGV[4]) return tonumber(ARGV[2]) end "
    "if now then return 0 end "
    "local epoch = redis.call('INCR', KEYS[2]) "
    "if epoch <= tonumber(ARGV[3]) then epoch = tonumber(ARGV[3]) + 1 redis.call('SET', KEYS[2], epoch) end "
    "redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. epoch) redis.call('SADD', KEYS[3], ARGV[4]) return epoch");
// Beats; tells whether the beat had lapsed, and names the data set (named
// anew by the first node to find it unnamed).
const QByteArray heartbeatScript =
    QByteArrayLiteral("local lapsed = redis.call('EXISTS', KEYS[1]) == 0 "
                      "redis.call('SET', KEYS[1], '1', 'PX', ARGV[1]) redis.call('SADD', KEYS[2], ARGV[2]) "
                      "local incarnation = redis.call('GET', KEYS[3]) "
                      "if not incarnation then incarnation = ARGV[3] redis.call('SET', KEYS[3], incarnation) end "
                      "return {lapsed and 1 or 0, incarnation}");
// Takes the identities still owned by nodes without a heartbeat (and by
// ARGV[1], restarted): {epoch, node count, nodes..., then node, id, epoch
// for each identity}.
const QByteArray buryScript = QByteArrayLiteral(
    "local nodes = redis.call('SMEMBERS', KEYS[1]) if ARGV[1] ~= '' then table.insert(nodes, ARGV[1]) end "
    "local dead, taken = {}, {} "
    "for _, node in ipairs(nodes) do "
    "if (node == ARGV[1] or redis.call('EXISTS', 'node:' .. node) == 0) and not dead[node] then "
    "dead[node] = true table.insert(dead, node) "
    "for _, id in ipairs(redis.call('SMEMBERS', 'users:' .. node)) do "
    "local owner = redis.call('GET', 'owner:' .. id) "
    "if owner and string.sub(owner, 1, #node + 1) == node .. ' ' then "
    "redis.call('DEL', 'owner:' .. id) "
    "table.insert(taken, node) table.insert(taken, id) table.insert(taken, string.sub(owner, #node + 2)) end end "
    "redis.call('DEL', 'users:' .. node) if node ~= ARGV[1] then redis.call('SREM', KEYS[1], node) end end end "
    "local answer = {tostring(redis.call('INCRBY', KEYS[2], 0)), tostring(#dead)} "
    "for _, node in ipairs(dead) do table.insert(answer, node) end "
    "for _, value in ipairs(taken) do table.insert(answer, value) end return answer");
// Deletes the owner only if it is still the one given.
const QByteArray releaseScript = QByteArrayLiteral("redis.call('SREM', KEYS[2], ARGV[2]) "
                                                   "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                                                   "return redis.call('DEL', KEYS[1]) end return 0");
// The counter every claim raises, so each new claim's epoch is above both the counter's last value
// and the caller's `known`.
const QByteArray epochKey = QByteArrayLiteral("epoch");
// The channel that every node subscribes to besides its own `node:{name}`; publishAll writes to
// it.
const QByteArray allChannel = QByteArrayLiteral("nodes");
// The set of node names that have beaten; bury walks it and removes the dead ones.
const QByteArray membersKey = QByteArrayLiteral("members");
// Set once, from the UUID that the heartbeat call offers, by the first heartbeat that finds it
// missing; later heartbeats only read it.
const QByteArray incarnationKey = QByteArrayLiteral("incarnation");

// Serves as both the heartbeat key and the node's own channel; buryScript builds the same 'node:'
// prefix itself, so the two must change together.
QByteArray nodeKey(const QString &node)
{
    return "node:" + node.toUtf8();
}

// Holds "node epoch", which ownershipOf parses; buryScript and the other scripts rely on the same
// prefix and layout.
QByteArray ownerKey(const QString &id)
{
    return "owner:" + id.toUtf8();
}

// The identities this node claimed: what a survivor looks at once it died.
QByteArray usersKey(const QString &node)
{
    return "users:" + node.toUtf8();
}

// Flattens nested arrays depth first, so the caller must know the answer's shape. A nil becomes a
// null QByteArray (isNull), distinct from an empty string, and strings, status replies and errors
// all come from str and len.
void appendTexts(const redisReply *reply, QList<QByteArray> &texts)
{
    switch (reply->type) {
    case REDIS_REPLY_NIL:
        texts.append(QByteArray());
        break;
    case REDIS_REPLY_INTEGER:
        texts.append(QByteArray::number(qint64(reply->integer)));
        break;
    case REDIS_REPLY_ARRAY:
        for (size_t i = 0; i < reply->elements; ++i)
            appendTexts(reply->element[i], texts);
        break;
    default:
        texts.append(QByteArray(reply->str, qsizetype(reply->len)));
    }
}

// "b1 7" gives {"b1", 7}; a nil or non-string reply, or a value that does not split into exactly
// two parts, gives nullopt. The split works because isNodeName allows no spaces; a non-numeric
// epoch reads as 0.
std::optional<Ownership> ownershipOf(const redisReply *reply)
{
    if (!reply || reply->type != REDIS_REPLY_STRING)
        return std::nullopt;
    const QList<QByteArray> parts = QByteArray(reply->str, qsizetype(reply->len)).split(' ');
    if (parts.size() != 2)
        return std::nullopt;
    return Ownership{QString::fromUtf8(parts[0]), parts[1].toLongLong()};
}

// 2500 ms gives {2, 500000}: whole seconds, then the remainder in microseconds.
timeval timeoutOf(std::chrono::milliseconds duration)
{
    return timeval{time_t(duration.count() / 1000), suseconds_t(duration.count() % 1000 * 1000)};
}

// Bounds both connecting and each reply on the command connection; subscribe clears it on its own
// connection once subscribed.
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
    // The name is checked before any connection is made. The constructor then opens the command
    // connection and subscribes, so an unreachable broker throws BrokerError from here.
    if (!isNodeName(m_node))
        throw BrokerError("a node's name may hold only letters, digits, '.', '_' and '-'");
    // A single-shot timer that is started again after each failed attempt, so it retries every
    // second until one subscribe succeeds, and only then emits resubscribed.
    m_resubscribe.setSingleShot(true);
    m_resubscribe.setInterval(1000);
    connect(&m_resubscribe, &QTimer::timeout, this, [this] {
        try {
            subscribe();
        } catch (const BrokerError &) {
            m_resubscribe.start();
            return;
        }
        emit resubscribed();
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
    // A non-empty socketPath selects the Unix socket, and host and port are then ignored.
    Context context(m_address.socketPath.isEmpty()
                        ? redisConnectWithTimeout(m_address.host.toUtf8().constData(), m_address.port, timeout)
                        : redisConnectUnixWithTimeout(m_address.socketPath.toUtf8().constData(), timeout));
    // A null context means allocation failed; a connect failure instead sets err on a real
    // context.
    if (!context)
        throw BrokerError("cannot reach the broker: out of memory");
    if (context->err)
        throw BrokerError(std::string("cannot reach the broker: ") + context->errstr);
    // Bounds each later reply on this connection to answerTimeout as well.
    redisSetTimeout(context.get(), timeout);
    // The password comes from the environment only: a command line is
    // visible to every local user.
    const QByteArray password = qgetenv("REDISCLI_AUTH");
    if (!password.isEmpty()) {
        // %b sends the password with its length, so any bytes in it go through unchanged.
        const Reply reply(static_cast<redisReply *>(
            redisCommand(context.get(), "AUTH %b", password.constData(), size_t(password.size()))));
        if (!reply || reply->type == REDIS_REPLY_ERROR)
            throw BrokerError("the broker refused the password in REDISCLI_AUTH");
    }
    return context;
}

// The argv form sends each argument with its length and no format parsing. The pointers stay valid
// because `arguments` outlives the call.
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
    // A refusal such as a script error leaves the protocol in step, so the connection is kept.
    if (reply->type == REDIS_REPLY_ERROR)
        throw BrokerError(std::string("broker refused: ") + std::string(reply->str, reply->len));
    return reply;
}

void RedisBroker::subscribe()
{
    // The old notifier and socket go first, so nothing stale is watched. If a later step throws,
    // the new context is freed and no subscription is left.
    dropSubscription();
    Context context = openConnection();
    const QByteArray own = nodeKey(m_node);
    // One answer per channel.
    if (redisAppendCommand(context.get(), "SUBSCRIBE %b %b", own.constData(), size_t(own.size()),
                           allChannel.constData(), size_t(allChannel.size()))
        != REDIS_OK)
        throw BrokerError("cannot subscribe to this node's channels");
    // One confirmation each for the own channel and for allChannel, read blocking under
    // answerTimeout; any error throws.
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
    // The notifier is made only after the confirmations are read. Pushes that arrived with them
    // are already in hiredis's buffer and would not wake the notifier, which is why takeMessages
    // follows.
    m_notifier = std::make_unique<QSocketNotifier>(m_subscription->fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readMessages(); });
    // What came with the subscription's answer.
    takeMessages();
}

// The notifier is reset before the context, so it never watches a socket that redisFree has
// closed.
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
        emit subscriptionLost();
        return;
    }
    takeMessages();
}

// Drains every complete reply already buffered without touching the socket, stopping at the first
// incomplete one (read stays null) or at a reader error.
void RedisBroker::takeMessages()
{
    for (;;) {
        void *read = nullptr;
        if (redisGetReplyFromReader(m_subscription.get(), &read) != REDIS_OK || !read)
            return;
        const Reply reply(static_cast<redisReply *>(read));
        // Only three-element "message" pushes are emitted, with the payload from element 2; every
        // other reply is freed and dropped.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3
            && std::string_view(reply->element[0]->str, reply->element[0]->len) == "message")
            emit received(QByteArray(reply->element[2]->str, qsizetype(reply->element[2]->len)));
    }
}

Heartbeat RedisBroker::heartbeat()
{
    // PX makes the key expire m_heartbeatTtl after this beat. `lapsed` is true when the key was
    // absent, on the first beat or one that came after the expiry. A fresh UUID is offered on each
    // call but stored only when no incarnation is set.
    const QList<QByteArray> answer = evaluate(heartbeatScript, {nodeKey(m_node), membersKey, incarnationKey},
                                              {QByteArray::number(qint64(m_heartbeatTtl.count())), m_node.toUtf8(),
                                               QUuid::createUuid().toByteArray(QUuid::WithoutBraces)});
    if (answer.size() != 2)
        throw BrokerError("broker: unexpected answer to a heartbeat");
    return Heartbeat{answer[0] == "1", answer[1]};
}

QList<QByteArray> RedisBroker::run(const QList<QByteArray> &arguments)
{
    QList<QByteArray> texts;
    // A nil answer yields a single null QByteArray, not an empty list.
    appendTexts(command(arguments).get(), texts);
    return texts;
}

QList<QByteArray> RedisBroker::evaluate(const QByteArray &script, const QList<QByteArray> &keys,
                                        const QList<QByteArray> &arguments)
{
    // Sends the whole script text with each call, as EVAL script numkeys keys... args.
    return run(QList<QByteArray>{"EVAL", script, QByteArray::number(keys.size())} + keys + arguments);
}

// Returns the epoch this node now holds: the same epoch when "node epoch" still stands, or a new
// one above `known` when the key was free. It gives nullopt when another node holds it (the script
// returns 0) or when the answer is empty, since value(0) reads as 0.
std::optional<qint64> RedisBroker::reclaim(const QString &id, qint64 epoch, qint64 known)
{
    const QList<QByteArray> answer =
        evaluate(reclaimScript, {ownerKey(id), epochKey, usersKey(m_node)},
                 {m_node.toUtf8(), QByteArray::number(epoch), QByteArray::number(known), id.toUtf8()});
    const qint64 now = answer.value(0).toLongLong();
    return now > 0 ? std::optional<qint64>(now) : std::nullopt;
}

// The answer is the epoch counter (INCRBY 0 reads it, creating it as 0), the count n, n node
// names, then node, id and epoch triples. For example {"9","1","b","alice","b","4"} gives epoch 9,
// nodes {b} and alice owned by (b, 4). `restarted` is buried even with a live heartbeat and is
// kept in members; owners that no longer name the dead node are left untouched.
Broker::Buried RedisBroker::bury(const QString &restarted)
{
    const QList<QByteArray> answer = evaluate(buryScript, {membersKey, epochKey}, {restarted.toUtf8()});
    const qsizetype nodes = answer.value(1).toLongLong();
    if (answer.size() < 2 + nodes || (answer.size() - 2 - nodes) % 3 != 0)
        throw BrokerError("broker: unexpected answer to a burial");
    Buried buried;
    buried.epoch = answer[0].toLongLong();
    for (qsizetype i = 2; i < 2 + nodes; ++i)
        buried.nodes.append(QString::fromUtf8(answer[i]));
    for (qsizetype i = 2 + nodes; i < answer.size(); i += 3)
        buried.identities.append(
            {QString::fromUtf8(answer[i + 1]), Ownership{QString::fromUtf8(answer[i]), answer[i + 2].toLongLong()}});
    return buried;
}

// Looks only at the heartbeat key, not at members, so a node is alive only until its last beat
// expires.
bool RedisBroker::isAlive(const QString &node)
{
    const Reply reply = command({"EXISTS", nodeKey(node)});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

// Takes the id whatever its current owner, returning the new epoch and the previous owner (nullopt
// if it was free). If the counter was lost and INCR gives 1 while `known` is 7, the epoch becomes
// 8 and the counter is set to 8. The previous owner's users set keeps the id, which bury skips
// because the owner no longer names that node.
std::pair<qint64, std::optional<Ownership>> RedisBroker::claim(const QString &id, qint64 known)
{
    const Reply reply = command({"EVAL", claimScript, "3", ownerKey(id), epochKey, usersKey(m_node), m_node.toUtf8(),
                                 QByteArray::number(known), id.toUtf8()});
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[1]->type != REDIS_REPLY_INTEGER)
        throw BrokerError("broker: unexpected answer to a claim");
    return {reply->element[1]->integer, ownershipOf(reply->element[0])};
}

std::optional<Ownership> RedisBroker::owner(const QString &id)
{
    // A nil reply, when nobody owns the id, gives nullopt.
    return ownershipOf(command({"GET", ownerKey(id)}).get());
}

bool RedisBroker::release(const QString &id, qint64 epoch)
{
    // The id always leaves this node's users set, but the owner key is deleted only when it still
    // reads "this-node epoch". The call returns true only if that delete happened.
    const Reply reply = command({"EVAL", releaseScript, "2", ownerKey(id), usersKey(m_node),
                                 m_node.toUtf8() + ' ' + QByteArray::number(epoch), id.toUtf8()});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisBroker::publish(const QString &node, const QByteArray &payload)
{
    // Redis does not queue PUBLISH, so a payload for a node that is not subscribed at that moment
    // is lost.
    command({"PUBLISH", nodeKey(node), payload});
}

void RedisBroker::publishAll(const QByteArray &payload)
{
    command({"PUBLISH", allChannel, payload});
}

bool isNodeName(const QString &name)
{
    // The pattern is anchored, so the whole name must match; the names then fit keys and the
    // space-separated "node epoch" value.
    static const QRegularExpression nodeName(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    return nodeName.match(name).hasMatch();
}

RedisAddress parseRedisAddress(const QString &text)
{
    // Anything starting with '/' is taken as a socket path, unchanged.
    if (text.startsWith(u'/'))
        return RedisAddress{{}, 0, text};
    QString rest = text;
    if (rest.startsWith(QStringLiteral("redis://")))
        rest = rest.mid(8);
    if (rest.endsWith(u'/'))
        rest.chop(1);
    if (rest.contains(u'@'))
        throw BrokerError("the broker's address must not hold a password; set REDISCLI_AUTH instead");
    // Accepts a hostname or a bracketed IPv6 literal, with an optional port of up to five digits.
    // With no port given the default is 6379; "h:70000" matches but fails the range check below.
    static const QRegularExpression hostPort(QStringLiteral("^([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(?::(\\d{1,5}))?$"));
    const QRegularExpressionMatch match = hostPort.match(rest);
    const uint port = match.hasMatch() && match.hasCaptured(2) ? match.captured(2).toUInt() : 6379;
    if (!match.hasMatch() || port == 0 || port > 65535)
        throw BrokerError("the broker's address must be HOST:PORT, redis://HOST:PORT or a socket path");
    QString host = match.captured(1);
    // "[::1]" becomes "::1", with the brackets removed for hiredis.
    if (host.startsWith(u'['))
        host = host.mid(1, host.size() - 2);
    return RedisAddress{host, quint16(port), {}};
}

} // namespace halvern
