#include "cluster.h"

#include "core/json.h"
#include "core/log.h"

#include <algorithm>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
constexpr int heartbeatIntervalMs = 2000;

Json who(const QString &node, const QString &id, qint64 epoch)
{
    return Json{{"node", toUtf8(node)}, {"id", toUtf8(id)}, {"epoch", epoch}};
}

} // namespace

Cluster::Cluster(Broker &broker, OnlineUsers &online, QObject *parent)
    : QObject(parent),
      m_broker(broker),
      m_online(online)
{
    connect(&m_broker, &Broker::received, this, &Cluster::receive);
    connect(&m_heartbeat, &QTimer::timeout, this, [this] { attempt("heartbeat", [this] { m_broker.heartbeat(); }); });
}

bool Cluster::attempt(const char *what, const std::function<void()> &call)
{
    try {
        call();
        return true;
    } catch (const BrokerError &error) {
        log(QStringLiteral("broker failure (") + QLatin1String(what) + QStringLiteral("): ")
                + QString::fromStdString(error.what()),
            channel);
        return false;
    }
}

void Cluster::start()
{
    attempt("heartbeat", [this] { m_broker.heartbeat(); });
    m_heartbeat.start(heartbeatIntervalMs);
    publishAll(Json{{"kind", "roll_call"}, {"node", toUtf8(m_broker.node())}});
}

void Cluster::publishAll(const Json &message)
{
    const QByteArray payload = QByteArray::fromStdString(dumpJsonUtf8(message));
    attempt("publish", [&] { m_broker.publishAll(payload); });
}

void Cluster::publish(const QString &node, const Json &message)
{
    const QByteArray payload = QByteArray::fromStdString(dumpJsonUtf8(message));
    attempt("publish", [&] { m_broker.publish(node, payload); });
}

void Cluster::signedIn(const QString &id)
{
    // Known here as signed in elsewhere until now: that session ends for
    // everyone watching here, as a replaced one does on one node.
    if (m_elsewhere.remove(id) > 0)
        m_online.leave(id, nullptr);
    qint64 epoch = 0;
    attempt("claim", [&] { epoch = m_broker.claim(id, m_highestEpoch).first; });
    m_highestEpoch = std::max(m_highestEpoch, epoch);
    m_here.insert(id, epoch);
    Json message = who(m_broker.node(), id, epoch);
    message["kind"] = "join";
    publishAll(message);
}

void Cluster::signedOut(const QString &id)
{
    const auto it = m_here.constFind(id);
    if (it == m_here.cend())
        return;
    const qint64 epoch = *it;
    m_here.erase(it);
    // A later claim keeps the identity; this only gives up this node's own.
    attempt("release", [&] { m_broker.release(id, epoch); });
    Json message = who(m_broker.node(), id, epoch);
    message["kind"] = "leave";
    publishAll(message);
}

void Cluster::lobby(const ChatEntry &entry)
{
    publishAll(Json{{"kind", "lobby"}, {"node", toUtf8(m_broker.node())}, {"entry", entry.toJson()}});
}

bool Cluster::direct(const QString &to, qint64 place, const ChatEntry &entry)
{
    const auto it = m_elsewhere.constFind(to);
    if (it == m_elsewhere.cend())
        return false;
    publish(it->node, Json{{"kind", "direct"}, {"place", place}, {"entry", entry.toJson()}});
    return true;
}

bool Cluster::receipt(const QString &to, qint64 place, const QString &msgId)
{
    const auto it = m_elsewhere.constFind(to);
    if (it == m_elsewhere.cend())
        return false;
    publish(it->node, Json{{"kind", "receipt"}, {"to", toUtf8(to)}, {"place", place}, {"msg_id", toUtf8(msgId)}});
    return true;
}

void Cluster::joined(const QString &id, const Holder &holder)
{
    m_highestEpoch = std::max(m_highestEpoch, holder.epoch);
    const auto here = m_here.constFind(id);
    if (here != m_here.cend()) {
        // An older claim than this node's own: a message that came late.
        if (*here >= holder.epoch)
            return;
        replaced(id);
        m_here.remove(id);
    }
    const auto known = m_elsewhere.constFind(id);
    if (known != m_elsewhere.cend()) {
        if (known->epoch >= holder.epoch)
            return;
        m_online.leave(id, nullptr);
    }
    m_elsewhere.insert(id, holder);
    m_online.join(id, nullptr);
}

void Cluster::left(const QString &id, const Holder &holder)
{
    const auto known = m_elsewhere.constFind(id);
    // A leave of a session that a later one replaced changes nothing.
    if (known == m_elsewhere.cend() || known->epoch != holder.epoch || known->node != holder.node)
        return;
    m_elsewhere.erase(known);
    m_online.leave(id, nullptr);
}

void Cluster::receive(const QByteArray &payload)
{
    try {
        const Json message = parseJson(payload.toStdString());
        const std::string kind = message.at("kind").get<std::string>();
        if (kind == "direct") {
            directArrived(message.at("place").get<qint64>(), ChatEntry::fromJson(message.at("entry")));
            return;
        }
        if (kind == "receipt") {
            receiptArrived(stringOf(message.at("to")), message.at("place").get<qint64>(),
                           stringOf(message.at("msg_id")));
            return;
        }
        const QString node = stringOf(message.at("node"));
        if (node == m_broker.node())
            return;
        if (kind == "join" || kind == "leave") {
            const QString id = stringOf(message.at("id"));
            const Holder holder{node, message.at("epoch").get<qint64>()};
            if (kind == "join")
                joined(id, holder);
            else
                left(id, holder);
        } else if (kind == "lobby") {
            lobbyArrived(ChatEntry::fromJson(message.at("entry")));
        } else if (kind == "roll_call") {
            Json users = Json::array();
            for (auto it = m_here.cbegin(); it != m_here.cend(); ++it)
                users.push_back(Json{toUtf8(it.key()), *it});
            publish(node, Json{{"kind", "roster"}, {"node", toUtf8(m_broker.node())}, {"users", users}});
        } else if (kind == "roster") {
            for (const Json &user : message.at("users"))
                joined(stringOf(user.at(0)), Holder{node, user.at(1).get<qint64>()});
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("unreadable message from the broker: ") + QString::fromStdString(error.what()), channel);
    }
}

} // namespace halvern
