#pragma once

#include "call_book.h"
#include "online_users.h"
#include "signaling/messages.h"

#include <QHash>
#include <QString>

namespace halvern {

class Cluster;

// One-to-one calls: ringing, accepted, ended. A user takes part in at most one
// call at a time; set-up messages are relayed only within an accepted call.
// Who calls whom is in the book; with several nodes it is the cluster's, and
// what goes to a user signed in on another node goes through the cluster.
class Calls {
public:
    Calls(OnlineUsers &online, CallBook &book) : m_online(online), m_book(book) {}

    void setCluster(Cluster *cluster) { m_cluster = cluster; }

    void call(const QString &from, const Call &message);
    void accept(const QString &from, const Accept &message);
    void reject(const QString &from, const Reject &message);
    void hangup(const QString &from);
    // `offer`, `answer` and `ice`, as the frame's text, to the peer unchanged.
    void relay(const QString &from, const QString &type, const QString &frame);
    // The user's connection ended: the peer learns of it and the call ends.
    void leave(const QString &id);
    // A frame of the call `callId` did not find `id` where it was sent: `id`
    // left meanwhile, and the call ends as if it had left here.
    void missed(const QString &id, const QString &callId);
    // Another node sent a frame of a call to `to`, signed in here.
    void arrived(const QString &to, const QString &text);
    // The shared book lost its data: writes the calls of the users signed in
    // here again.
    void restore();

private:
    // Sends to `to` here or on its node; when `to` is nowhere, the call ends.
    void deliver(const QString &to, const QString &callId, const QString &text);
    void deliver(const QString &to, const QString &callId, const SignalingMessage &message);
    // Ends the call `call` after `leaving` left: the peer is told.
    void peerGone(const CallRecord &call, const QString &leaving);
    // Clears the busy flags, but not that of a user who is leaving anyway.
    void end(const CallRecord &call, const QString &leaving = QString());
    void setBusy(const QString &id, bool busy);
    // Keeps (or drops) `call` for its parties signed in here, to restore.
    void note(const CallRecord &call);
    void forget(const CallRecord &call);

    OnlineUsers &m_online;
    CallBook &m_book;
    Cluster *m_cluster = nullptr;
    // With several nodes: the calls of the users signed in here, as this
    // node last saw them.
    QHash<QString, CallRecord> m_callsHere;
};

} // namespace halvern
