#pragma once

#include "broker.h"
#include "core/json.h"
#include "online_users.h"
#include "signaling/messages.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace halvern {

// What this node tells the other nodes of its cluster, and learns from them,
// through the broker: who signed in and out where (so presence is the
// cluster's, each node telling its own connections), lobby messages, and
// direct messages and receipts for users signed in on another node. Claims
// carry the broker's rising epoch: a sign-in anywhere replaces every older
// session of the same identity, wherever it is. The broker failing costs
// the cluster's view, never this node's own service.
class Cluster : public QObject {
    Q_OBJECT

public:
    Cluster(Broker &broker, OnlineUsers &online, QObject *parent = nullptr);

    // This node's session of `id` was taken over by a later sign-in elsewhere.
    std::function<void(const QString &id)> replaced;
    // A lobby message another node stored.
    std::function<void(const ChatEntry &entry)> lobbyArrived;
    // A direct message another node stored for a user signed in here, at its
    // place in the recipient's queue.
    std::function<void(qint64 place, const ChatEntry &entry)> directArrived;
    // A receipt another node queued for a user signed in here.
    std::function<void(const QString &to, qint64 place, const QString &msgId)> receiptArrived;

    // Heartbeats, and asks the other nodes who is signed in with them.
    void start();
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

private:
    struct Holder {
        QString node;
        qint64 epoch = 0;
    };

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
    QTimer m_heartbeat;
};

} // namespace halvern
