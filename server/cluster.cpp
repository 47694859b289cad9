#include "cluster.h"

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
// Lobby messages published this long before the subscription was seen to
// break are sent again too.
constexpr qint64 lostMarginMicros = 2'000'000;

Json who(const QString &node, const QString &id, qint64 epoch)
{
    return Json{{"node", toUtf8(node)}, {"id", toUtf8(id)}, {"epoch", epoch}};
}

} // namespace

Cluster::Cluster(Broker &broker, OnlineUsers &online, std::chrono::milliseconds heartbeatTtl, QObject *parent)
    : QObject(parent),
      m_broker(broker),
      m_online(online),
      m_ttl(heartbeatTtl)
{
    connect(&m_broker, &Broker::received, this, &Cluster::receive);
    // Once every node has beaten again (and claimed its sessions again, if
    // the broker lost its data), what the broker holds is the truth.
    connect(&m_broker, &Broker::resubscribed, this, [this] {
        QTimer::singleShot(m_ttl, this, &Cluster::verifyElsewhere);
        if (const auto since = std::exchange(m_lostSince, std::nullopt); since && lobbyMissed)
            lobbyMissed(*since);
    });
    // Publishing may have failed a little before the subscription's read did.
    connect(&m_broker, &Broker::subscriptionLost, this, [this] {
        if (!m_lostSince)
            m_lostSince = formatIso8601(UtcTime{UtcTime::now().microsSinceEpoch - lostMarginMicros});
    });
    connect(&m_heartbeat, &QTimer::timeout, this, &Cluster::beat);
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
    // What a previous run of this node left behind is nobody's now.
    sweep(m_broker.node());
    beat();
    m_heartbeat.start(int(m_ttl.count() / 3));
    publishAll(Json{{"kind", "roll_call"}, {"node", toUtf8(m_broker.node())}});
}

void Cluster::stop()
{
    log(QStringLiteral("leaving the cluster: this node's users leave"), channel);
    m_heartbeat.stop();
    // Its sessions go without being told; nothing is fenced.
    m_here.clear();
    sweep(m_broker.node());
}

void Cluster::beat()
{
    Heartbeat heartbeat;
    m_sinceAttempt.start();
    if (!attempt("heartbeat", [&] { heartbeat = m_broker.heartbeat(); }))
        return;
    // A node that was stalled itself gives the others a beat's time to
    // catch up before it judges them dead.
    const bool stalled = m_sinceBeat.isValid() && m_sinceBeat.elapsed() > 2 * m_ttl.count() / 3;
    m_sinceBeat.start();
    const bool lostData = !m_incarnation.isEmpty() && heartbeat.incarnation != m_incarnation;
    m_incarnation = heartbeat.incarnation;
    if (lostData)
        resync();
    else if (heartbeat.lapsed)
        fence();
    if (!stalled)
        sweep();
}

void Cluster::ensureLease()
{
    // Two beats missed: the node was paused or starved; others may have
    // taken its identities meanwhile. (A broker that cannot be reached is
    // tried by the timer, not at every frame.)
    const qint64 late = 2 * m_ttl.count() / 3;
    if (!m_fencing && m_sinceBeat.isValid() && m_sinceBeat.elapsed() > late && m_sinceAttempt.elapsed() > late)
        beat();
}

bool Cluster::owns(const QString &id)
{
    ensureLease();
    return m_here.contains(id);
}

void Cluster::fence()
{
    if (m_here.isEmpty())
        return;
    log(QStringLiteral("this node's heartbeat had lapsed: checking its sessions' claims"), channel);
    m_fencing = true;
    const QHash<QString, qint64> here = m_here;
    for (auto it = here.cbegin(); it != here.cend(); ++it) {
        std::optional<Ownership> owner;
        if (!attempt("owner", [&] { owner = m_broker.owner(it.key()); }))
            break;
        if (owner != Ownership{m_broker.node(), *it})
            lose(it.key(), owner.has_value());
    }
    m_fencing = false;
}

void Cluster::lose(const QString &id, bool claimedElsewhere)
{
    const qint64 epoch = m_here.take(id);
    // Off this node's list in the broker; the claim itself is another's.
    attempt("release", [&] { m_broker.release(id, epoch); });
    if (claimedElsewhere)
        replaced(id);
    else
        fenced(id);
}

void Cluster::resync()
{
    log(QStringLiteral("the broker lost its data: claiming this node's sessions again"), channel);
    const QHash<QString, qint64> here = m_here;
    for (auto it = here.cbegin(); it != here.cend(); ++it) {
        std::optional<qint64> epoch;
        if (!attempt("claim", [&] { epoch = m_broker.reclaim(it.key(), *it, m_highestEpoch); }))
            return;
        if (!epoch) {
            lose(it.key(), true);
            continue;
        }
        m_highestEpoch = std::max(m_highestEpoch, *epoch);
        m_here.insert(it.key(), *epoch);
        Json message = who(m_broker.node(), it.key(), *epoch);
        message["kind"] = "join";
        publishAll(message);
    }
    reclaimed();
    // Every node claims again at its next beat; whoever is not claimed by
    // then is gone.
    QTimer::singleShot(m_ttl, this, &Cluster::verifyElsewhere);
}

void Cluster::verifyElsewhere()
{
    const QHash<QString, Holder> elsewhere = m_elsewhere;
    for (auto it = elsewhere.cbegin(); it != elsewhere.cend(); ++it) {
        std::optional<Ownership> owner;
        if (!attempt("owner", [&] { owner = m_broker.owner(it.key()); }))
            return;
        if (!owner)
            left(it.key(), *it);
        else if (owner->node != m_broker.node())
            joined(it.key(), Holder{owner->node, owner->epoch});
    }
    const QStringList online = m_online.ids();
    for (const QString &id : online) {
        std::optional<CallRecord> call;
        if (!attempt("call", [&] { call = m_broker.calls().callOf(id); }))
            return;
        m_online.setBusy(id, call && call->accepted);
    }
}

void Cluster::sweep(const QString &restarted)
{
    Broker::Buried dead;
    if (!attempt("burial", [&] { dead = m_broker.bury(restarted); }))
        return;
    // Their calls end first, as when a user leaves one node.
    for (const auto &[id, owner] : std::as_const(dead.identities))
        abandoned(id);
    for (const QString &node : dead.nodes) {
        if (node != restarted)
            log(QStringLiteral("node ") + node + QStringLiteral(" stopped beating: its users leave"), channel);
        buried(node, dead.epoch);
        publishAll(
            Json{{"kind", "buried"}, {"node", toUtf8(m_broker.node())}, {"dead", toUtf8(node)}, {"epoch", dead.epoch}});
    }
}

void Cluster::buried(const QString &node, qint64 epoch)
{
    if (node == m_broker.node() && !m_here.isEmpty()) {
        fence();
        return;
    }
    const QHash<QString, Holder> elsewhere = m_elsewhere;
    for (auto it = elsewhere.cbegin(); it != elsewhere.cend(); ++it) {
        if (it->node == node && it->epoch <= epoch)
            left(it.key(), *it);
    }
}

bool Cluster::forward(const QString &to, const QString &callId, const QString &text)
{
    Holder holder = m_elsewhere.value(to);
    // Not heard of yet (this node has just started): the broker knows.
    if (holder.node.isEmpty()) {
        std::optional<Ownership> owner;
        attempt("owner", [&] { owner = m_broker.owner(to); });
        if (!owner || owner->node == m_broker.node())
            return false;
        holder = Holder{owner->node, owner->epoch};
    }
    publish(holder.node, Json{{"kind", "call"},
                              {"to", toUtf8(to)},
                              {"epoch", holder.epoch},
                              {"call_id", toUtf8(callId)},
                              {"text", toUtf8(text)}});
    return true;
}

void Cluster::busy(const QString &id, bool busy)
{
    publishAll(Json{{"kind", "busy"}, {"node", toUtf8(m_broker.node())}, {"id", toUtf8(id)}, {"busy", busy}});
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
    std::optional<Ownership> before;
    attempt("claim", [&] { std::tie(epoch, before) = m_broker.claim(id, m_highestEpoch); });
    m_highestEpoch = std::max(m_highestEpoch, epoch);
    m_here.insert(id, epoch);
    Json message = who(m_broker.node(), id, epoch);
    message["kind"] = "join";
    publishAll(message);
    // The session this one replaces was on another node, which leaves its
    // call alone: a call placed here meanwhile must not end with it.
    if (before && before->node != m_broker.node())
        abandoned(id);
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
        lose(id, true);
    }
    const auto known = m_elsewhere.find(id);
    if (known != m_elsewhere.end()) {
        if (known->epoch >= holder.epoch)
            return;
        // The same session claimed again (the broker had lost its data).
        if (known->node == holder.node) {
            known->epoch = holder.epoch;
            return;
        }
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
    // A node that was paused reads what came meanwhile only once it knows
    // which of its sessions are still its own.
    ensureLease();
    try {
        const Json message = parseJson(payload.toStdString());
        const std::string kind = message.at("kind").get<std::string>();
        if (kind == "call") {
            const QString to = stringOf(message.at("to"));
            if (m_here.value(to, -1) >= message.at("epoch").get<qint64>())
                callArrived(to, stringOf(message.at("text")));
            else
                callMissed(to, stringOf(message.at("call_id")));
            return;
        }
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
        } else if (kind == "busy") {
            busyChanged(stringOf(message.at("id")), message.at("busy").get<bool>());
        } else if (kind == "buried") {
            buried(stringOf(message.at("dead")), message.at("epoch").get<qint64>());
        } else if (kind == "lobby") {
            lobbyArrived(ChatEntry::fromJson(message.at("entry")));
        } else if (kind == "roll_call") {
            Json users = Json::array();
            for (auto it = m_here.cbegin(); it != m_here.cend(); ++it)
                users.push_back(Json{toUtf8(it.key()), *it, m_online.isBusy(it.key())});
            publish(node, Json{{"kind", "roster"}, {"node", toUtf8(m_broker.node())}, {"users", users}});
        } else if (kind == "roster") {
            for (const Json &user : message.at("users")) {
                const QString id = stringOf(user.at(0));
                joined(id, Holder{node, user.at(1).get<qint64>()});
                if (user.size() > 2 && m_elsewhere.value(id).node == node)
                    m_online.setBusy(id, user.at(2).get<bool>());
            }
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("unreadable message from the broker: ") + QString::fromStdString(error.what()), channel);
    }
}

} // namespace halvern
