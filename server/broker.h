#pragma once

#include "call_book.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <utility>

namespace halvern {

// The broker could not be reached or answered with an error.
class BrokerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which node holds an identity's session, and since which claim.
struct Ownership {
    QString node;
    qint64 epoch = 0;
    friend bool operator==(const Ownership &, const Ownership &) = default;
};

// What a heartbeat learnt.
struct Heartbeat {
    // This node's mark had expired: other nodes may have taken its identities.
    bool lapsed = false;
    // Names the broker's data set: a new one means the broker lost its data.
    QByteArray incarnation;
};

// What the nodes of a cluster share about who is where: each node's
// heartbeat, the owner of each signed-in identity, a channel per node and
// one for all.
// Epochs rise with every claim of any identity, so a node that held a session
// before a later claim can tell that it no longer may act for it. Calls block
// the calling thread (the logic thread) for one round trip; messages for this
// node arrive as `received`, on the thread that made the broker.
class Broker : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString node() const = 0;
    // Marks this node alive for the heartbeat's time to live.
    virtual Heartbeat heartbeat() = 0;
    virtual bool isAlive(const QString &node) = 0;
    // Makes this node the owner of `id`; gives the new epoch, above `known`
    // (the highest this node has seen, so that a broker that lost its count
    // still hands out later epochs), and the owner before, if any (whose
    // session the new one replaces).
    virtual std::pair<qint64, std::optional<Ownership>> claim(const QString &id, qint64 known = 0) = 0;
    virtual std::optional<Ownership> owner(const QString &id) = 0;
    // Gives `id` up if this node still owns it since `epoch`; false when a
    // later claim took it.
    virtual bool release(const QString &id, qint64 epoch) = 0;
    // Makes this node the owner of `id` again after the broker lost its
    // data: keeps a claim that is still this node's since `epoch`, claims
    // anew (above `known`) one that nobody holds; none when another node
    // claimed `id` meanwhile.
    virtual std::optional<qint64> reclaim(const QString &id, qint64 epoch, qint64 known) = 0;
    // Takes from the nodes whose heartbeat expired (and from `restarted`,
    // this node's previous run, if given) the identities nobody claimed
    // since, at once: of several nodes asking, one gets them. Gives the
    // count of epochs at that moment, those nodes and the identities.
    struct Buried {
        qint64 epoch = 0;
        QStringList nodes;
        QList<std::pair<QString, Ownership>> identities;
    };
    virtual Buried bury(const QString &restarted = QString()) = 0;
    // Who calls whom, shared by every node.
    virtual CallBook &calls() = 0;
    // Sends `payload` to `node`'s channel: at most once, to a node listening
    // at that moment.
    virtual void publish(const QString &node, const QByteArray &payload) = 0;
    // Sends `payload` to every node listening at that moment, this one too.
    virtual void publishAll(const QByteArray &payload) = 0;

signals:
    void received(const QByteArray &payload);
    // The subscription broke: what is published from now on does not arrive.
    void subscriptionLost();
    // Listening again after the subscription was lost: what was published
    // meanwhile did not arrive.
    void resubscribed();
};

} // namespace halvern
