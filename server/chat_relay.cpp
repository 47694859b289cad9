/*
 * Takes chat messages from signed-in users, checks and stores them: lobby messages go to everyone,
 * direct ones wait in the recipient's queue until its connection confirms them, and each confirmed
 * message then queues a receipt for its sender in turn. What answers or delivers a stored message
 * waits for the store's commit, so nothing goes out before it is kept, and answers keep the order
 * of the messages they answer. m_history holds the lobby entries this node's users were sent;
 * m_paging holds users still being sent their queued backlog, one page per confirmation. With a
 * cluster, lobby messages, direct messages and receipts for users on other nodes go through it,
 * and the Arrived methods deliver what other nodes send.
 */
#include "chat_relay.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
// Rows forgotten per table and prune call: a slice short enough not to hold
// up the logic thread.
constexpr int pruneSlice = 2000;

QString notStored()
{
    return QStringLiteral("The server could not store this; please try again.");
}

bool isPrintableAscii(QChar c)
{
    // Space (0x20) through tilde (0x7e).
    return c.unicode() >= 0x20 && c.unicode() <= 0x7e;
}

Chat chatOf(const ChatEntry &entry)
{
    return Chat{entry.msgId, entry.fromId, entry.to, entry.text, entry.ts};
}

} // namespace

std::optional<QString> chatSendProblem(const ChatSend &message, qint64 maxLobbyTextBytes)
{
    const QString &id = message.msgId;
    if (id.isEmpty() || id.size() > ChatRelay::maxMessageIdLength
        || !std::all_of(id.begin(), id.end(), isPrintableAscii))
        return QStringLiteral("The message identifier must be 1 to 64 printable ASCII characters.");
    // No one writes it, and PostgreSQL's text cannot hold it.
    if (message.text.contains(QChar(0)))
        return QStringLiteral("The message must not contain the character U+0000.");
    // Emptiness is judged on the trimmed text; the text stored and sent on is the message as
    // written.
    const QString text = trimmed(message.text);
    if (text.isEmpty())
        return QStringLiteral("The message is empty.");
    // Everyone who signs in is sent the lobby history: its texts are bounded
    // in bytes too, white space and combining marks included. Checked first,
    // as it is cheap: counting the clusters of a frame-sized text is not.
    if (!message.to && message.text.toUtf8().size() > maxLobbyTextBytes)
        return QStringLiteral("The message is too large for the lobby.");
    if (graphemeCount(text) > ChatRelay::maxTextGraphemes)
        return QStringLiteral("The message is longer than 4000 characters.");
    return std::nullopt;
}

void ChatRelay::reply(const QString &to, const SignalingMessage &message)
{
    // Answers go in the order of the messages they answer: none overtakes an
    // acknowledgement that waits for this turn's commit.
    m_store.afterCommit([this, to, message](bool) { m_online.send(to, message); });
}

void ChatRelay::refuse(const QString &to, const QString &code, const QString &detail)
{
    reply(to, SignalingError{code, detail});
}

void ChatRelay::send(const QString &from, const ChatSend &message)
{
    // Everyone online gets every lobby byte. The lobby budgets come before
    // the count of clusters: a flood beyond them costs the server no more
    // than its size. While an I/O thread is behind with its writes, the lobby
    // waits rather than piling up frames for everyone. A text too large for
    // the lobby is refused as such below.
    const Session *sender = m_online.session(from);
    const qint64 bytes = message.to ? 0 : message.text.toUtf8().size();
    // Only lobby texts within maxLobbyTextBytes are rate checked here; larger ones fall through to
    // chatSendProblem and are refused as bad_message. Because of the short-circuit, takeLobby is
    // asked, and may take its share, only when the sender has a session and the I/O backlog is
    // within maxHandOffBytes.
    if (!message.to && bytes <= m_settings.maxLobbyTextBytes
        && (!sender || m_io.backlog() > m_settings.maxHandOffBytes
            || !m_limits.takeLobby(sender->address(), from, bytes))) {
        refuse(from, QStringLiteral("rate_limited"), QStringLiteral("The lobby is busy; this message was dropped."));
        return;
    }
    if (const std::optional<QString> problem = chatSendProblem(message, m_settings.maxLobbyTextBytes)) {
        refuse(from, QStringLiteral("bad_message"), *problem);
        return;
    }
    // A message id this sender already stored is acknowledged again with its first time instead of
    // being stored twice, so a client that missed its ack may resend safely.
    if (const std::optional<QString> ts = m_store.sentTime(from, message.msgId)) {
        log(QStringLiteral("chat resent from=") + from + QStringLiteral(", acknowledged again"), channel);
        reply(from, ChatAck{message.msgId, *ts});
        // A lobby message this node never sent out: the node that stored it
        // stopped before it could (or it was lost between the nodes).
        if (!message.to && !m_history.contains(message.msgId)) {
            // announceLobby also passes the entry to the cluster, so the other nodes get it too.
            if (const std::optional<ChatEntry> stored = m_store.lobbyMessage(from, message.msgId))
                announceLobby(*stored);
        }
        return;
    }
    if (message.to && !m_store.identityExists(*message.to)) {
        refuse(from, QStringLiteral("unknown_target"), QStringLiteral("There is no such user."));
        return;
    }

    const ChatEntry entry{message.msgId, from, message.to, message.text, formatIso8601(UtcTime::now())};
    if (!entry.to) {
        m_store.addLobbyMessage(entry);
        // The ack and the broadcast wait for the commit; when it fails, the sender gets
        // server_error and no ack.
        m_store.afterCommit([this, entry](bool stored) {
            if (!stored) {
                m_online.sendError(entry.fromId, QStringLiteral("server_error"), notStored());
                return;
            }
            log(QStringLiteral("chat lobby from=") + entry.fromId, channel);
            m_online.send(entry.fromId, ChatAck{entry.msgId, entry.ts});
            announceLobby(entry);
        });
        return;
    }
    // A recipient who is online takes the message at once; only those who
    // are not make the database grow.
    if (!m_online.isOnline(*entry.to) && m_store.sizeInBytes() > m_settings.maxDatabaseBytes) {
        refuseQueued(entry, QStringLiteral("database over %1 bytes").arg(m_settings.maxDatabaseBytes));
        return;
    }
    // The store gives the message's place in the queue, or why the queue limits refused it.
    const std::variant<qint64, QueueRefusal> queued = m_store.addDirectMessage(
        entry, QueueLimits{m_settings.maxQueuedMessages, m_settings.maxQueuedBytes, m_settings.maxQueuedPerSender});
    if (const QueueRefusal *refusal = std::get_if<QueueRefusal>(&queued)) {
        refuseQueued(entry, *refusal == QueueRefusal::queueFull ? QStringLiteral("queue full")
                                                                : QStringLiteral("sender's share of the queue full"));
        return;
    }
    const qint64 place = std::get<qint64>(queued);
    m_store.afterCommit([this, entry, place](bool stored) {
        if (!stored) {
            m_online.sendError(entry.fromId, QStringLiteral("server_error"), notStored());
            return;
        }
        Session *recipient = m_online.session(*entry.to);
        // A recipient still being paged through its backlog is not written to now: this message
        // waits in the queue and arrives with a later page, as pages read on after the last place
        // sent.
        const bool now = recipient && !m_paging.contains(*entry.to);
        log(QStringLiteral("chat direct from=") + entry.fromId + QStringLiteral(" to=") + *entry.to
                + (now ? QStringLiteral(" sent") : QStringLiteral(" queued")),
            channel);
        m_online.send(entry.fromId, ChatAck{entry.msgId, entry.ts});
        if (now)
            write(recipient, {QueuedMessage{place, entry}});
        else if (!recipient && m_cluster)
            m_cluster->direct(*entry.to, place, entry);
    });
}

void ChatRelay::announceLobby(const ChatEntry &entry)
{
    // Unlike lobbyArrived, this passes the entry on to the cluster, so an entry from another node
    // is not sent back out.
    m_online.broadcast(chatOf(entry));
    m_history.append(entry);
    if (m_cluster)
        m_cluster->lobby(entry);
}

void ChatRelay::lobbyArrived(const ChatEntry &entry)
{
    m_online.broadcast(chatOf(entry));
    m_history.append(entry);
}

void ChatRelay::lobbySince(const QString &since)
{
    int sent = 0;
    // Used to catch up after broker messages were missed: the stored history is read again and
    // only entries at or after `since` that this node has not sent yet are broadcast.
    for (const ChatEntry &entry : m_store.lobbyHistory(m_settings.maxHistoryBytes)) {
        // What the history holds, this node's users were sent already.
        if (entry.ts >= since && !m_history.contains(entry.msgId)) {
            m_online.broadcast(chatOf(entry));
            m_history.append(entry);
            ++sent;
        }
    }
    log(QStringLiteral("lobby caught up after the broker: %1 messages since %2").arg(sent).arg(since), channel);
}

void ChatRelay::directArrived(qint64 place, const ChatEntry &entry)
{
    // A lobby entry, with no `to`, finds no recipient and is ignored.
    Session *recipient = entry.to ? m_online.session(*entry.to) : nullptr;
    // One still being sent the backlog gets this one with a later page.
    if (recipient && !m_paging.contains(*entry.to))
        write(recipient, {QueuedMessage{place, entry}});
}

void ChatRelay::receiptArrived(const QString &to, qint64 place, const QString &msgId)
{
    if (Session *sender = m_online.session(to))
        sendReceipts(sender, {QueuedReceipt{place, msgId}});
}

void ChatRelay::refuseQueued(const ChatEntry &entry, const QString &why)
{
    log(QStringLiteral("chat direct from=") + entry.fromId + QStringLiteral(" to=") + entry.to.value_or(QString())
            + QStringLiteral(" refused, ") + why,
        channel);
    refuse(entry.fromId, QStringLiteral("queue_full"),
           QStringLiteral("Too many messages are waiting for this user; try again later."));
}

void ChatRelay::write(Session *session, const QList<QueuedMessage> &messages)
{
    // The places of the messages written go together in one probe after them.
    Deliveries deliveries;
    deliveries.messages.reserve(messages.size());
    for (const QueuedMessage &message : messages) {
        session->send(chatOf(message.entry));
        deliveries.messages.append(message.place);
    }
    session->probe(deliveries);
}

void ChatRelay::sendReceipts(Session *session, const QList<QueuedReceipt> &receipts)
{
    Deliveries deliveries;
    for (const QueuedReceipt &receipt : receipts) {
        session->send(ChatDelivered{receipt.msgId});
        deliveries.receipts.append(receipt.place);
    }
    // A receipt leaves its queue only once the sender's connection has it.
    session->probe(deliveries);
}

void ChatRelay::confirm(Session *session, const Deliveries &deliveries)
{
    // Confirmed receipts leave their queue; confirmed messages are taken out of the queue, and
    // each one queues a receipt for its sender, the oldest dropped beyond maxQueuedReceipts.
    m_store.removeReceipts(deliveries.receipts);
    const QList<ChatEntry> delivered = m_store.takeQueued(deliveries.messages);
    QHash<QString, QList<QueuedReceipt>> receipts;
    for (const ChatEntry &entry : delivered) {
        const auto [place, dropped] = m_store.queueReceipt(entry.fromId, entry.msgId, formatIso8601(UtcTime::now()),
                                                           m_settings.maxQueuedReceipts);
        if (dropped > 0)
            log(QStringLiteral("receipts waiting for id=") + entry.fromId + QStringLiteral(" over ")
                    + QString::number(m_settings.maxQueuedReceipts) + QStringLiteral(", dropped the oldest"),
                channel);
        // Grouped by sender, so each sender gets all its new receipts in one probe.
        receipts[entry.fromId].append(QueuedReceipt{place, entry.msgId});
    }
    for (auto it = receipts.cbegin(); it != receipts.cend(); ++it) {
        if (Session *sender = m_online.session(it.key())) {
            sendReceipts(sender, *it);
        } else if (m_cluster) {
            // The other node takes the receipt out of the queue: it must be there.
            m_store.afterCommit([this, to = it.key(), sent = *it](bool stored) {
                // On a failed commit nothing is forwarded to the other node.
                if (!stored)
                    return;
                for (const QueuedReceipt &receipt : sent)
                    m_cluster->receipt(to, receipt.place, receipt.msgId);
            });
        }
    }
    const std::optional<QString> &id = session->id();
    // A confirmation from a session that is no longer the one signed in for its id must not start
    // further pages.
    if (!id || m_online.session(*id) != session)
        return;
    const auto paging = m_paging.constFind(*id);
    // The next page goes only when this confirmation holds the last place of the page sent: a page
    // ending at place 57 is followed, once 57 is confirmed, by the page after 57.
    if (paging != m_paging.cend() && deliveries.messages.contains(*paging))
        sendPage(*id, *paging);
}

void ChatRelay::sendPage(const QString &id, qint64 after)
{
    const QList<QueuedMessage> page = m_store.queuedMessages(id, after, m_settings.backlogPage);
    // A short page means the queue is drained; a full one may have more behind it. With
    // backlogPage 100, 100 rows keep paging from the last place and 40 rows end it; exactly 100
    // left gives an empty page next, which ends paging and writes nothing.
    if (page.size() < m_settings.backlogPage)
        m_paging.remove(id);
    else
        m_paging.insert(id, page.constLast().place);
    if (!page.isEmpty())
        write(m_online.session(id), page);
}

void ChatRelay::sendBacklog(const QString &id)
{
    // The lobby history is read from the store only once, for the first backlog sent.
    if (!std::exchange(m_historyRead, true))
        m_history.reset(m_store.lobbyHistory(m_settings.maxHistoryBytes));
    Session *session = m_online.session(id);
    if (!session)
        return;
    // The lobby history goes first, then the sender's waiting receipts, then the first page of
    // queued messages from place 0.
    session->sendFrame(m_history.frame());
    const QList<QueuedReceipt> receipts = m_store.queuedReceipts(id);
    if (!receipts.isEmpty())
        sendReceipts(session, receipts);
    const QueueUsage waiting = m_store.queueUsage(id);
    if (waiting.count > 0 || !receipts.isEmpty())
        log(QStringLiteral("backlog for id=") + id + QStringLiteral(" messages=") + QString::number(waiting.count)
                + QStringLiteral(" receipts=") + QString::number(receipts.size()),
            channel);
    if (waiting.count > 0)
        sendPage(id, 0);
}

void ChatRelay::resend()
{
    // Anything seen queued at the previous call and still queued now is sent again; the rest is
    // only remembered. An item is therefore resent once it has stayed queued across two calls, and
    // the first call after start resends nothing. Users being paged are skipped, and only the
    // first page of each queue is looked at.
    QSet<qint64> messagesNow, receiptsNow;
    for (const QString &id : m_online.ids()) {
        Session *session = m_online.session(id);
        if (!session || m_paging.contains(id))
            continue;
        QList<QueuedMessage> messages;
        for (const QueuedMessage &message : m_store.queuedMessages(id, 0, m_settings.backlogPage)) {
            messagesNow.insert(message.place);
            if (m_waitingMessages.contains(message.place))
                messages.append(message);
        }
        QList<QueuedReceipt> receipts;
        for (const QueuedReceipt &receipt : m_store.queuedReceipts(id)) {
            receiptsNow.insert(receipt.place);
            if (m_waitingReceipts.contains(receipt.place))
                receipts.append(receipt);
        }
        if (messages.isEmpty() && receipts.isEmpty())
            continue;
        log(QStringLiteral("sending again to id=") + id + QStringLiteral(" messages=")
                + QString::number(messages.size()) + QStringLiteral(" receipts=") + QString::number(receipts.size()),
            channel);
        if (!messages.isEmpty())
            write(session, messages);
        if (!receipts.isEmpty())
            sendReceipts(session, receipts);
    }
    // Replaced wholesale, so places that left the queue drop out of the sets.
    m_waitingMessages = messagesNow;
    m_waitingReceipts = receiptsNow;
}

bool ChatRelay::prune()
{
    constexpr qint64 microsPerDay = 86'400'000'000;
    // With keepDays 30, the cutoff is 30 × 86 400 000 000 microseconds before now.
    const UtcTime cutoff{UtcTime::now().microsSinceEpoch - m_settings.keepDays * microsPerDay};
    const int forgotten = m_store.pruneBefore(formatIso8601(cutoff), pruneSlice);
    if (forgotten > 0)
        log(QStringLiteral("forgot ") + QString::number(forgotten) + QStringLiteral(" expired records"), channel);
    // True when a whole slice was forgotten, so more may remain: 2000 gives true, 1500 gives
    // false.
    return forgotten >= pruneSlice;
}

} // namespace halvern
