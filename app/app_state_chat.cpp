// The chat side of the application state: sending, taking in messages,
// acknowledgements and histories, the history files, the open conversation
// and the unread accounting behind the badges, the taskbar and the sound.

#include "app_state.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/log_channels.h"
#include "storage/pending_saves.h"

#include <QCoroFuture>
#include <QRegularExpression>

#include <algorithm>

namespace halvern {

namespace {
const QString &channel = channels::appState;

constexpr qint64 soundCoalescingMicros = 1'000'000;

} // namespace

bool AppState::sendLobbyMessage(const QString &text)
{
    return sendChat(std::nullopt, text);
}

bool AppState::sendDirectMessage(const QString &peerId, const QString &text)
{
    return sendChat(peerId, text);
}

bool AppState::sendChat(std::optional<QString> to, const QString &typed)
{
    const QString text = trimmed(typed);
    if (text.isEmpty())
        return false;
    if (!m_myId) {
        log(QStringLiteral("chat send refused reason=not-connected"), channel);
        return false;
    }
    // During a connected call only its peer can be written to; lobby messages always go.
    if (to && !hasOwnHistoryFile(*to)) {
        log(QLatin1String("chat send refused reason=file-clash to=") + *to, channel);
        return false;
    }
    if (to && m_callPhase != CallPhase::idle && !(m_callPhase == CallPhase::connected && to == m_callPeer)) {
        log(QStringLiteral("chat send refused reason=call-in-progress"), channel);
        return false;
    }
    const qsizetype length = graphemeCount(text);
    if (length > maxChatLength) {
        log(QLatin1String("chat send refused reason=too-long length=") + QString::number(length), channel);
        return false;
    }
    const ChatMessage message(newMessageId(), *m_myId, to, text, UtcTime::now(), ChatStatus::pending);
    m_chat.addPending(message);
    notifyListeners();
    m_client.send(ChatSend{message.msgId(), to, text});
    return true;
}

// The server drops a repeat of an identifier it has seen and acknowledges it
// again, so a message that did reach it is not doubled. Under another
// identity the messages are no longer the user's to send.
void AppState::resendPending()
{
    const QList<ChatMessage> pending = m_chat.pendingMessages();
    if (pending.isEmpty())
        return;
    const QString count = QString::number(pending.size());
    if (std::any_of(pending.begin(), pending.end(), [&](const ChatMessage &m) { return m.fromId() != m_myId; })) {
        m_chat.dropPending();
        log(QLatin1String("chat pending dropped reason=identity-changed n=") + count, channel);
        return;
    }
    for (const ChatMessage &m : pending)
        m_client.send(ChatSend{m.msgId(), m.to(), m.text()});
    log(QLatin1String("chat pending resent n=") + count, channel);
}

void AppState::receiveChat(const Chat &chat)
{
    const std::optional<UtcTime> ts = parseIso8601(chat.ts);
    if (!ts) {
        log(QLatin1String("chat unparsable ts, msg_id=") + chat.msgId, channel);
        return;
    }
    if (chat.to && !hasOwnHistoryFile(chat.fromId)) {
        log(QLatin1String("chat dropped reason=file-clash from=") + chat.fromId + QLatin1String(" msg_id=")
                + chat.msgId,
            channel);
        return;
    }
    const int before = totalUnread();
    // A repeated lobby message adds nothing to the list, so it must not count as unread either.
    const bool knownLobbyMessage = !chat.to && m_chat.hasLobbyMessage(chat.msgId);
    const int peerUnreadBefore = m_chat.unreadCount(chat.fromId);
    const ChatMessage message(chat.msgId, chat.fromId, chat.to, chat.text, *ts, ChatStatus::accepted);
    m_chat.receive(message);
    if (!chat.to) {
        persistChatHistory();
        if (!knownLobbyMessage && chat.fromId != m_myId && !isLobbyVisible())
            ++m_lobbyUnread;
    } else {
        if (isConversationOpen(chat.fromId))
            m_chat.markRead(chat.fromId);
        else if (m_chat.unreadCount(chat.fromId) > peerUnreadBefore)
            emit directMessageUnseen(message);
        savePeerHistory(chat.fromId);
    }
    if (totalUnread() > before)
        notifyUnreadGrew();
    log(QLatin1String("chat received from=") + chat.fromId + QLatin1String(" msg_id=") + chat.msgId, channel);
    notifyListeners();
}

void AppState::receiveAck(const ChatAck &ack)
{
    const std::optional<UtcTime> ts = parseIso8601(ack.ts);
    if (!ts) {
        log(QLatin1String("chat ack unparsable ts, msg_id=") + ack.msgId, channel);
        return;
    }
    m_chat.ack(ack.msgId, *ts);
    persistForMsgId(ack.msgId);
    log(QLatin1String("chat ack msg_id=") + ack.msgId, channel);
    notifyListeners();
}

void AppState::receiveDelivered(const ChatDelivered &delivered)
{
    m_chat.deliver(delivered.msgId);
    persistForMsgId(delivered.msgId);
    log(QLatin1String("chat delivered msg_id=") + delivered.msgId, channel);
    notifyListeners();
}

void AppState::receiveHistory(const ChatHistory &history)
{
    const int before = totalUnread();
    QList<ChatMessage> messages;
    messages.reserve(history.messages.size());
    for (const ChatEntry &entry : history.messages) {
        const std::optional<UtcTime> ts = parseIso8601(entry.ts);
        if (!ts) {
            log(QLatin1String("chat history unparsable ts, msg_id=") + entry.msgId, channel);
            continue;
        }
        messages.append(ChatMessage(entry.msgId, entry.fromId, entry.to, entry.text, *ts, ChatStatus::accepted));
    }
    // The server's history is the lobby's, whatever an entry's `to` says.
    const QList<ChatMessage> added = m_chat.applyHistory(messages);
    if (!isLobbyVisible()) {
        m_lobbyUnread +=
            int(std::count_if(added.begin(), added.end(), [&](const ChatMessage &m) { return m.fromId() != m_myId; }));
    }
    if (totalUnread() > before)
        notifyUnreadGrew();
    persistChatHistory();
    log(QLatin1String("chat history n=") + QString::number(history.messages.size()) + QLatin1String(" added=")
            + QString::number(added.size()),
        channel);
    notifyListeners();
}

QCoro::Task<> AppState::selectConversation(std::optional<QString> peerId)
{
    m_selectedPeer = peerId;
    if (!peerId) {
        m_lobbyUnread = 0;
        notifyListeners();
        co_return;
    }
    co_await openConversation(*peerId);
    notifyListeners();
}

// The load may take a while: what is on screen is decided after it.
QCoro::Task<> AppState::openConversation(QString peerId)
{
    co_await ensurePeerHistoryLoaded(peerId);
    if (isConversationOpen(peerId))
        m_chat.markRead(peerId);
    else
        log(QLatin1String("conversation closed during history load, peerId=") + peerId, channel);
}

void AppState::toggleCallChat()
{
    if (m_callChatOpen) {
        m_callChatOpen = false;
        notifyListeners();
        return;
    }
    if (m_callPhase == CallPhase::connected && m_callPeer) {
        m_callChatOpen = true;
        spawn(openCallChat(*m_callPeer), QStringLiteral("call chat"), channel);
        return;
    }
    log(QStringLiteral("call chat toggle refused reason=not-in-call"), channel);
}

QCoro::Task<> AppState::openCallChat(QString peerId)
{
    co_await openConversation(peerId);
    notifyListeners();
}

QCoro::Task<> AppState::loadChatHistory()
{
    co_await loadLobbyHistory();
    co_await readDirectHistories(false);
}

QCoro::Task<> AppState::loadLobbyHistory()
{
    const QList<ChatMessage> lobby = co_await m_lobbyHistory.load();
    m_chat.applyHistory(lobby);
    log(QLatin1String("chat history loaded n=") + QString::number(lobby.size()), channel);
}

QCoro::Task<> AppState::loadDirectHistories()
{
    co_await readDirectHistories(true);
}

QCoro::Task<> AppState::readDirectHistories(bool notifyEach)
{
    static const QRegularExpression historyFileName(QRegularExpression::anchoredPattern(u"history-(.+)\\.json"));
    const QStringList names = co_await m_lobbyHistory.list();
    QStringList peers;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = historyFileName.match(name);
        if (match.hasMatch() && match.captured(1) != QLatin1String("lobby"))
            peers.append(match.captured(1));
    }
    // The next few files are read and decoded on worker threads while this
    // thread takes in the ones before them.
    constexpr qsizetype ahead = 4;
    QList<QFuture<void>> loads;
    for (qsizetype i = 0; i < peers.size(); ++i) {
        while (loads.size() < peers.size() && loads.size() <= i + ahead)
            loads.append(ensurePeerHistoryLoaded(peers[loads.size()]));
        const QFuture<void> current = loads[i];
        co_await current;
        if (notifyEach)
            notifyListeners();
    }
}

// One load per peer and run: later requests share it, finished or not.
QFuture<void> AppState::ensurePeerHistoryLoaded(const QString &peerId)
{
    if (const auto found = m_peerHistoryLoads.constFind(peerId); found != m_peerHistoryLoads.constEnd())
        return *found;
    if (!hasOwnHistoryFile(peerId)) {
        log(QLatin1String("history load skipped reason=file-clash peerId=") + peerId, channel);
        return completed();
    }
    QFuture<void> load = share(loadPeerHistory(peerId));
    m_peerHistoryLoads.insert(peerId, load);
    return load;
}

QCoro::Task<> AppState::loadPeerHistory(QString peerId)
{
    const QList<ChatMessage> messages = co_await peerHistoryStore(peerId).load();
    m_chat.applyHistory(messages, peerId);
    log(QLatin1String("direct chat history loaded peerId=") + peerId + QLatin1String(" n=")
            + QString::number(messages.size()),
        channel);
}

ChatHistoryStore &AppState::peerHistoryStore(const QString &peerId)
{
    auto found = m_peerHistoryStores.find(peerId);
    if (found == m_peerHistoryStores.end())
        found = m_peerHistoryStores.emplace(peerId, m_lobbyHistory.forPeer(peerId)).first;
    return found->second;
}

namespace {
// The newest messages a history file keeps, collected from the end so that a
// save does not grow with all the messages of the session.
template<typename Keep>
QList<ChatMessage> newestToSave(const QList<ChatMessage> &messages, Keep keep)
{
    QList<ChatMessage> kept;
    for (auto m = messages.crbegin(); m != messages.crend() && kept.size() < ChatHistoryStore::maxMessages; ++m) {
        if (keep(*m))
            kept.append(*m);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}
} // namespace

void AppState::persistChatHistory()
{
    m_lobbySaveDue = true;
    saveAtEndOfTurn();
}

void AppState::savePeerHistory(const QString &peerId)
{
    if (!m_peerSavesDue.contains(peerId))
        m_peerSavesDue.append(peerId);
    saveAtEndOfTurn();
}

// A flood of messages in one turn costs one collection of the newest
// messages per conversation, not one per message.
void AppState::saveAtEndOfTurn()
{
    if (m_savesDue)
        return;
    m_savesDue = std::make_shared<QPromise<void>>();
    m_savesDue->start();
    PendingSaves::instance().track(m_savesDue->future());
    QMetaObject::invokeMethod(this, &AppState::saveDue, Qt::QueuedConnection);
}

// The store logs a failed save and tries it again; nothing to add here.
// Quitting waits for the loads and the saves both.
void AppState::saveDue()
{
    const std::shared_ptr<QPromise<void>> due = std::exchange(m_savesDue, nullptr);
    if (std::exchange(m_lobbySaveDue, false)) {
        m_lobbyHistory.save(newestToSave(m_chat.rows(std::nullopt),
                                         [](const ChatMessage &m) { return m.status() == ChatStatus::accepted; }));
    }
    for (const QString &peerId : std::exchange(m_peerSavesDue, {}))
        PendingSaves::instance().track(share(persistPeerHistory(peerId)));
    due->finish();
}

// Loads first, so a save never replaces a file whose messages are not merged yet.
QCoro::Task<> AppState::persistPeerHistory(QString peerId)
{
    co_await ensurePeerHistoryLoaded(peerId);
    const QList<ChatMessage> kept = newestToSave(
        m_chat.conversation(peerId), [](const ChatMessage &m) { return m.status() != ChatStatus::pending; });
    co_await peerHistoryStore(peerId).save(kept);
}

// The file names of two conversations must differ on file systems that ignore
// letter case too; the lobby's is taken, and an empty identifier names none. The
// server's identifiers are upper case, so only a faulty or hostile server clashes.
bool AppState::hasOwnHistoryFile(const QString &peerId)
{
    const QString folded = peerId.toCaseFolded();
    if (folded.isEmpty() || folded == QLatin1String("lobby"))
        return false;
    const auto owner = m_historyFileOwners.constFind(folded);
    if (owner != m_historyFileOwners.constEnd())
        return *owner == peerId;
    m_historyFileOwners.insert(folded, peerId);
    return true;
}

// An identifier unknown everywhere rewrites the lobby file.
void AppState::persistForMsgId(const QString &msgId)
{
    if (const std::optional<QString> peerId = m_chat.conversationOf(msgId))
        savePeerHistory(*peerId);
    else
        persistChatHistory();
}

void AppState::notifyUnreadGrew()
{
    const UtcTime now = UtcTime::now();
    if (m_lastMessageSoundAt) {
        const qint64 elapsed = now.microsSinceEpoch - m_lastMessageSoundAt->microsSinceEpoch;
        if (elapsed >= 0 && elapsed < soundCoalescingMicros) {
            log(QStringLiteral("message sound coalesced"), channel);
            return;
        }
    }
    m_sound.play(Sound::message);
    m_lastMessageSoundAt = now;
    log(QStringLiteral("message sound played"), channel);
    m_badge.requestAttention();
}

void AppState::markVisibleRead()
{
    if (m_selectedPeer && isConversationOpen(*m_selectedPeer))
        m_chat.markRead(*m_selectedPeer);
    if (isLobbyVisible())
        m_lobbyUnread = 0;
    if (m_callPeer && isConversationOpen(*m_callPeer))
        m_chat.markRead(*m_callPeer);
}

bool AppState::isConversationOpen(const QString &peerId) const
{
    if (!m_windowFocused)
        return false;
    return (peerId == m_selectedPeer && m_callPhase == CallPhase::idle)
           || (m_callChatOpen && m_callPhase == CallPhase::connected && peerId == m_callPeer);
}

bool AppState::isLobbyVisible() const
{
    return m_windowFocused && !m_selectedPeer && m_callPhase == CallPhase::idle;
}

} // namespace halvern
