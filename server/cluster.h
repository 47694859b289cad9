#pragma once

#include "broker.h"
#include "core/json.h"
#include "online_users.h"
#include "signaling/messages.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace halvern {

// What this node tells the other nodes of its cluster, and learns from them,
// through the broker: who signed in and out where (so presence is the
// cluster's, each node telling its own connections), lobby messages, and
// direct messages and receipts for users signed in on another node. Claims
// carry the broker's rising epoch: a sign-in anywhere replaces every older
// session of the same identity, wherever it is. The broker failing costs
// the cluster's view, never this node's own service.
//
// Each node beats a heartbeat every third of its time to live and looks for
// nodes whose heartbeat expired: their identities that nobody claimed since
// leave everywhere, and their calls end. A node that finds its own heartbeat
// lapsed (it was paused, or cut off) acts for none of its sessions before it
// has checked that each is still its own: those claimed elsewhere are
// replaced, those a survivor took are closed. A broker that lost its data
// gets every node's sessions claimed again.
class Cluster : public QObject {
    Q_OBJECT

public:
    Cluster(Broker &broker, OnlineUsers &online, std::chrono::milliseconds heartbeatTtl, QObject *parent = nullptr);

    // This node's session of `id` was taken over by a later sign-in elsewhere.
    std::function<void(const QString &id)> replaced;
    // This node's session of `id` lost its claim while the node was cut off:
    // the rest of the cluster already saw it leave.
    std::function<void(const QString &id)> fenced;
    // The session of `id` ended on a node that cannot end its call (dead,
    // or replaced from here): its call, if any, ends from here.
    std::function<void(const QString &id)> abandoned;
    // A call's frame for `to`, signed in here, from another node.
    std::function<void(const QString &to, const QString &text)> callArrived;
    // A call's frame for `to` found `to` gone from here.
    std::function<void(const QString &to, const QString &callId)> callMissed;
    // This node's sessions were claimed again after the broker lost its data.
    std::function<void()> reclaimed;
    // Another node changed a user's busy flag.
    std::function<void(const QString &id, bool busy)> busyChanged;
    // A lobby message another node stored.
    std::function<void(const ChatEntry &entry)> lobbyArrived;
    // The subscription was down: lobby messages other nodes stored since
    // `since` (an ISO 8601 time) may not have arrived.
    std::function<void(const QString &since)> lobbyMissed;
    // A direct message another node stored for a user signed in here, at its
    // place in the recipient's queue.
    std::function<void(qint64 place, const ChatEntry &entry)> directArrived;
    // A receipt another node queued for a user signed in here.
    std::function<void(const QString &to, qint64 place, const QString &msgId)> receiptArrived;

    // Heartbeats, and asks the other nodes who is signed in with them.
    void start();
    // This node stops: its users leave everywhere and their calls end now,
    // as a survivor would do a heartbeat later.
    void stop();
    // `id` signed in here: claims it and tells the cluster. Call after any
    // session of `id` here has gone.
    void signedIn(const QString &id);
    // `id`'s session here ended.
    void signedOut(const QString &id);
    void lobby(const ChatEntry &entry);
    // Hands a direct message stored for `to` to the node `to` is signed in
    // with; false when `to` is signed in nowhere else.
    bool direct(const QString &to, qint64 place, const ChatEntry &entry);
    // Likewise a receipt for the sender `to`.
    bool receipt(const QString &to, qint64 place, const QString &msgId);
    // Likewise a frame of the call `callId` for `to`.
    bool forward(const QString &to, const QString &callId, const QString &text);
    // Tells the other nodes of a user's busy flag.
    void busy(const QString &id, bool busy);
    // Whether this node may act for its session of `id`: it still holds the
    // claim, and its heartbeat has not lapsed (checked first, which may
    // close sessions that lost their claims).
    bool owns(const QString &id);

private:
    struct Holder {
        QString node;
        qint64 epoch = 0;
    };

    void beat();
    // Beats at once when the last beat is longer ago than it should be.
    void ensureLease();
    // Closes the sessions whose claims are no longer this node's.
    void fence();
    // This node's session of `id` lost its claim: replaced when another
    // node claimed it, fenced when a survivor took it.
    void lose(const QString &id, bool claimedElsewhere);
    // Claims this node's sessions again after the broker lost its data.
    void resync();
    // Asks the broker about everyone this node lists, after messages from
    // the other nodes may have been lost: drops the users of other nodes
    // whose claims are gone, and sets every busy flag from the call book.
    void verifyElsewhere();
    // When the subscription broke, less a margin for what was on its way.
    std::optional<QString> m_lostSince;
    // Ends what the nodes whose heartbeat expired left behind.
    void sweep(const QString &restarted = QString());
    void buried(const QString &node, qint64 epoch);
    void receive(const QByteArray &payload);
    void joined(const QString &id, const Holder &holder);
    void left(const QString &id, const Holder &holder);
    void publishAll(const Json &message);
    void publish(const QString &node, const Json &message);
    // Runs a broker call; a failing broker is logged and the node goes on alone.
    bool attempt(const char *what, const std::function<void()> &call);

    Broker &m_broker;
    OnlineUsers &m_online;
    // This node's signed-in users and the epochs of their claims.
    QHash<QString, qint64> m_here;
    // Users signed in on other nodes.
    QHash<QString, Holder> m_elsewhere;
    // The highest epoch this node has seen: its claims go above it.
    qint64 m_highestEpoch = 0;
    std::chrono::milliseconds m_ttl;
    QTimer m_heartbeat;
    // Since the last beat that reached the broker.
    QElapsedTimer m_sinceBeat;
    QElapsedTimer m_sinceAttempt;
    QByteArray m_incarnation;
    bool m_fencing = false;
};

} // namespace halvern
