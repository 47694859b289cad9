/*
 * Simulates the honest clients on a background epoll thread. The constructor starts run(), which
 * holds m_lock for each pass: it dispatches socket events to opened, receive and ended, then sends
 * traffic and churn that has fallen due, moves due retries and resends into the waiting queue, and
 * admits waiting clients, at most 64 connecting at a time. Public methods called from the main
 * thread take the same lock. Each message's id is a kind letter plus an index ("L17", "D5") into
 * per-kind vectors, so totals() can count missing, refused, lost and waiting messages afterwards.
 * Presence is followed only through client 0's eyes, and takeSecond compares that view with who is
 * actually signed in.
 */
#include "honest_fleet.h"

#include <QString>

#include <algorithm>
#include <charconv>

#include <sys/epoll.h>
#include <unistd.h>

namespace halvern::bench {

namespace {

// Connections between connecting and signed in at once: a burst of a thousand
// would overflow the server's listen backlog and wait for SYN retries.
constexpr int connectingAtOnce = 64;

// The text of member `key` (a string the server wrote without escapes).
std::string_view member(std::string_view text, std::string_view key)
{
    // Finds the first occurrence of key anywhere in the text and returns everything up to the next
    // quote: member({"id":"abc"}, "id":") is abc. The result is empty when the key or the closing
    // quote is missing.
    const std::size_t start = text.find(key);
    if (start == std::string_view::npos)
        return {};
    const std::size_t from = start + key.size();
    const std::size_t end = text.find('"', from);
    return end == std::string_view::npos ? std::string_view() : text.substr(from, end - from);
}

qint64 number(std::string_view digits)
{
    // from_chars leaves value untouched when no digits lead, so the result is -1. Parsing stops at
    // the first non-digit: "17\"}" gives 17.
    qint64 value = -1;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// The number of a message identifier such as "L17"; -1 when it is not one of ours.
qint64 messageNumber(std::string_view msgId)
{
    // Skips the kind letter: "L17" gives 17, while "L" or an empty id gives -1.
    return msgId.size() < 2 ? -1 : number(msgId.substr(1));
}

double msSince(qint64 stampNs)
{
    // The stamp comes from the same loadClock that sendDue used, so this is the delay between send
    // and arrival, in milliseconds.
    return double(loadClock().nsecsElapsed() - stampNs) / 1e6;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Indices below stable are the stable clients; the rest are churners. The thread starts before
// enrol or reconnect, so it idles until clients are queued.
HonestFleet::HonestFleet(int stable, int churners) : m_stable(stable)
{
    for (int i = 0; i < stable + churners; ++i) {
        auto client = std::make_unique<Client>();
        client->index = i;
        client->stable = i < stable;
        m_clients.push_back(std::move(client));
    }
    // Each socket is registered with its client index as the event data (see admitWaiting), which
    // run() uses to find the client again.
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

HonestFleet::~HonestFleet()
{
    // The thread is joined before the clients are destroyed and the epoll descriptor is closed, so
    // run() no longer touches either.
    m_quit = true;
    m_thread.join();
    m_clients.clear();
    ::close(m_epoll);
}

void HonestFleet::run()
{
    std::vector<epoll_event> events(1024);
    while (!m_quit) {
        // A 1 ms timeout keeps the timed work below running about every millisecond, even with no
        // socket events.
        const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 1);
        const std::lock_guard lock(m_lock);
        for (int i = 0; i < count; ++i) {
            Client &client = *m_clients[events[size_t(i)].data.u64];
            // handle returns false once the connection has ended, and only then is ended called.
            const bool open = client.socket.handle(
                events[size_t(i)].events, [&] { opened(client); },
                [&](std::string_view text) { receive(client, text); });
            if (!open)
                ended(client);
        }
        const qint64 now = loadClock().nsecsElapsed();
        // Traffic and churn happen only between startTraffic and stopTraffic; retries and
        // admissions always run.
        if (m_traffic) {
            sendDue(now);
            churnDue(now);
        }
        // Due retries and resends are queued before admitWaiting, so a client whose retry just
        // fell due can be admitted in the same pass.
        retryDue(now);
        sendAgainDue(now);
        admitWaiting();
    }
}

void HonestFleet::setResuming(bool resuming)
{
    const std::lock_guard lock(m_lock);
    m_resuming = resuming;
}

void HonestFleet::enrol(std::uint16_t port)
{
    const std::lock_guard lock(m_lock);
    m_port = port;
    for (int i = 0; i < int(m_clients.size()); ++i)
        m_waiting.push_back(i);
    // Counts down in receive as each chat_history arrives.
    m_signingIn = int(m_clients.size());
}

void HonestFleet::reconnect(std::uint16_t port)
{
    const std::lock_guard lock(m_lock);
    m_port = port;
    const int churners = int(m_clients.size()) - m_stable;
    // Stable clients plus the first half of the churners: 1000 stable and 50 churners queue 1025,
    // with churners m_stable to m_stable+24 online, the half that churnDue signs out first.
    const int count = m_stable + churners / 2;
    for (int i = 0; i < count; ++i)
        m_waiting.push_back(i);
    m_signingIn = count;
}

void HonestFleet::closeAll()
{
    const std::lock_guard lock(m_lock);
    // Every client is marked leaving so that ended neither resumes it nor queues it again.
    m_waiting.clear();
    m_retrying.clear();
    m_sendAgain.clear();
    for (auto &client : m_clients) {
        client->leaving = true;
        client->signedIn = false;
        client->connecting = false;
        client->socket.close();
    }
    m_connecting = 0;
}

void HonestFleet::admitWaiting()
{
    // At most 64 connections are between connect and sign-in; setConnecting(false) on chat_history
    // or on ending frees a slot.
    while (m_connecting < connectingAtOnce && !m_waiting.empty()) {
        const int index = m_waiting.front();
        m_waiting.erase(m_waiting.begin());
        Client &client = *m_clients[size_t(index)];
        client.leaving = false;
        // Every honest client has an address of its own (127.1.x.y), as
        // people mostly do: the server's per-address bounds hold as in production.
        const std::uint32_t source =
            (127u << 24) | (1u << 16) | std::uint32_t(index / 250) << 8 | std::uint32_t(index % 250 + 1);
        if (client.socket.open(source, m_port, m_epoll, std::uint64_t(index)))
            setConnecting(client, true);
    }
}

void HonestFleet::opened(Client &client)
{
    // Sign-in timing runs from this hello to the chat_history that answers it.
    client.helloAtNs = loadClock().nsecsElapsed();
    // A client with no identity asks for a new one with null id and secret; the welcome answer
    // fills in id and secret for every later hello.
    if (client.id.empty())
        client.socket.sendText(R"({"type":"hello","id":null,"secret":null})");
    else
        client.socket.sendText(R"({"type":"hello","id":")" + client.id + R"(","secret":")" + client.secret + "\"}");
}

void HonestFleet::setConnecting(Client &client, bool connecting)
{
    // Adjusts the count by the change only: false→true adds 1, true→true adds 0, so repeated calls
    // cannot count a client twice.
    m_connecting += int(connecting) - int(client.connecting);
    client.connecting = connecting;
}

void HonestFleet::ended(Client &client)
{
    // Only stable clients that did not leave on purpose resume, and only after setResuming(true).
    const bool resume = m_resuming && client.stable && !client.leaving;
    if (resume) {
        // A moment later, as the real client does, not all at once.
        const qint64 now = loadClock().nsecsElapsed();
        // lostAtNs keeps the time of the first loss, so a reconnection that needs several attempts
        // is timed from the start.
        if (client.lostAtNs == 0)
            client.lostAtNs = now;
        std::uniform_int_distribution<qint64> delayMs(200, 700);
        // A random 200 to 700 ms delay, stored in nanoseconds, spreads the reconnections out.
        m_retrying.emplace_back(now + delayMs(m_random) * 1'000'000, client.index);
    } else if (client.connecting && !client.leaving) {
        // Ended before signing in, and not on purpose: it tries again.
        m_waiting.push_back(client.index);
    }
    setConnecting(client, false);
    client.signedIn = false;
    // On resumption unanswered messages are kept so the chat_history handler sends them again;
    // otherwise they are dropped.
    if (!resume)
        client.unanswered.clear();
}

void HonestFleet::retryDue(qint64 nowNs)
{
    // partition moves the not-yet-due entries to the front and the due ones to the back, without
    // keeping their order.
    const auto due = std::partition(m_retrying.begin(), m_retrying.end(),
                                    [nowNs](const std::pair<qint64, int> &retry) { return retry.first > nowNs; });
    for (auto it = due; it != m_retrying.end(); ++it)
        m_waiting.push_back(it->second);
    m_retrying.erase(due, m_retrying.end());
}

// Each answer is paired with the oldest unanswered message, which relies on the server answering a
// client's messages in the order they were sent.
void HonestFleet::answered(Client &client, Answer answer)
{
    if (client.unanswered.empty())
        return;
    std::pair<std::string, std::string> message = std::move(client.unanswered.front());
    client.unanswered.pop_front();
    const std::string &msgId = message.first;
    const qint64 index = messageNumber(msgId);
    if (answer == Answer::Failed) {
        // A server error leaves the message unmarked and schedules it to be sent again in 500 ms.
        m_sendAgain.push_back({loadClock().nsecsElapsed() + 500'000'000, client.index, std::move(message)});
        return;
    }
    // A refused lobby message is excluded from lobbyMissing in totals().
    if (answer == Answer::Refused && msgId.front() == 'L' && index >= 0 && index < qint64(m_lobbyRefused.size()))
        m_lobbyRefused[size_t(index)] = 1;
    // Only acknowledged direct messages can later count as lost or waiting.
    if (answer == Answer::Acknowledged && msgId.front() == 'D' && index >= 0 && index < qint64(m_directAcked.size()))
        m_directAcked[size_t(index)] = 1;
}

void HonestFleet::sendAgainDue(qint64 nowNs)
{
    const auto due = std::partition(m_sendAgain.begin(), m_sendAgain.end(),
                                    [nowNs](const Failed &failed) { return failed.atNs > nowNs; });
    // sendChat puts the message back on the client's unanswered list, so its next answer is
    // matched again.
    for (auto it = due; it != m_sendAgain.end(); ++it)
        sendChat(*m_clients[size_t(it->client)], std::move(it->message.first), std::move(it->message.second));
    m_sendAgain.erase(due, m_sendAgain.end());
}

void HonestFleet::receive(Client &client, std::string_view text)
{
    // Frames are recognised by their exact opening text, so a server that reorders members would
    // not be matched here.
    if (startsWith(text, R"({"type":"chat","msg_id":")")) {
        const std::string_view msgId = member(text, R"("msg_id":")");
        const qint64 index = messageNumber(msgId);
        // Chats whose ids are not of the L<n>/D<n> kind are ignored.
        if (index < 0)
            return;
        // The text is the nanosecond send stamp that sendDue put there.
        const qint64 stamp = number(member(text, R"("text":")"));
        if (msgId.front() == 'L') {
            // Only stable clients count lobby receipts, since totals() expects m_stable receipts
            // per message.
            if (!client.stable || index >= qint64(m_lobbyReceipts.size()))
                return;
            if (qint64(client.lobbySeen.size()) <= index)
                client.lobbySeen.resize(m_lobbyReceipts.size() + 1024);
            if (client.lobbySeen[size_t(index)]) {
                ++m_lobbyDuplicates;
                return;
            }
            client.lobbySeen[size_t(index)] = true;
            ++m_lobbyReceipts[size_t(index)];
            m_second.lobbyMs.push_back(msSince(stamp));
        } else if (msgId.front() == 'D' && index < qint64(m_directReceived.size())) {
            if (m_directReceived[size_t(index)]) {
                ++m_directDuplicates;
                return;
            }
            m_directReceived[size_t(index)] = 1;
            m_second.directMs.push_back(msSince(stamp));
        }
    } else if (startsWith(text, R"({"type":"chat_ack")")) {
        answered(client, Answer::Acknowledged);
    } else if (startsWith(text, R"({"type":"error")") && text.find(R"("rate_limited")") != std::string_view::npos) {
        answered(client, Answer::Refused);
    } else if (startsWith(text, R"({"type":"error")") && text.find(R"("server_error")") != std::string_view::npos) {
        answered(client, Answer::Failed);
    } else if (startsWith(text, R"({"type":"chat_delivered")")) {
        const qint64 index = messageNumber(member(text, R"("msg_id":")"));
        if (index >= 0 && index < qint64(m_directDelivered.size())) {
            // A delivery proof for a message the fleet never saw arrive counts as a false receipt.
            m_directDelivered[size_t(index)] = 1;
            // Proven delivered: the recipient read the message before it answered the proof.
            if (!m_directReceived[size_t(index)])
                ++m_falseReceipts;
        }
    } else if (startsWith(text, R"({"type":"presence)")) {
        // Presence is tracked from client 0 alone, so its leaves are the ones main checks for the
        // never-reading attacker.
        if (&client != m_clients.front().get())
            return;
        observePresence(text);
        if (startsWith(text, R"({"type":"presence_leave")"))
            m_leaves.append(QString::fromUtf8(member(text, R"("id":")")));
    } else if (startsWith(text, R"({"type":"welcome")")) {
        const std::string_view secret = member(text, R"("secret":")");
        // A welcome without a secret leaves the stored identity as it was.
        if (!secret.empty()) {
            client.id = member(text, R"("id":")");
            client.secret = secret;
        }
    } else if (startsWith(text, R"({"type":"chat_history")")) {
        // The history marks the end of sign-in, which frees the connecting slot and records the
        // sign-in time.
        client.signedIn = true;
        setConnecting(client, false);
        m_second.signInMs.push_back(msSince(client.helloAtNs));
        if (m_signingIn > 0)
            --m_signingIn;
        // A first sign-in ends here; the rest handles a resumption.
        if (client.lostAtNs == 0)
            return;
        m_second.reconnectMs.push_back(msSince(std::exchange(client.lostAtNs, 0)));
        ++m_reconnections;
        // What it missed while away is in the history; what it sent and
        // heard nothing of, it sends again.
        if (client.stable) {
            static constexpr std::string_view key = R"("msg_id":"L)";
            for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
                // Reads up to 20 characters after "L", and number stops at the first non-digit.
                const qint64 index = number(text.substr(at + key.size(), 20));
                if (index < 0 || index >= qint64(m_lobbyReceipts.size()))
                    continue;
                if (qint64(client.lobbySeen.size()) <= index)
                    client.lobbySeen.resize(m_lobbyReceipts.size() + 1024);
                // A lobby message found in the history and not seen live counts as received, and
                // is counted separately as recovered from history.
                if (!client.lobbySeen[size_t(index)]) {
                    client.lobbySeen[size_t(index)] = true;
                    ++m_lobbyReceipts[size_t(index)];
                    ++m_lobbyFromHistory;
                }
            }
        }
        // Everything still unanswered is sent again after the resumption, in order.
        for (const auto &[msgId, frame] : client.unanswered)
            client.socket.sendText(frame);
    }
}

void HonestFleet::startTraffic(double lobbyPerSecond, double directPerSecond, double churnPerSecond)
{
    const std::lock_guard lock(m_lock);
    m_lobbyRate = lobbyPerSecond;
    m_directRate = directPerSecond;
    // Churn needs at least two churners; with fewer the rate is forced to 0.
    m_churnRate = m_clients.size() > size_t(m_stable) + 1 ? churnPerSecond : 0;
    // The rates in sendDue and churnDue are measured from this instant.
    m_trafficStartNs = loadClock().nsecsElapsed();
    m_traffic = true;
}

void HonestFleet::stopTraffic()
{
    const std::lock_guard lock(m_lock);
    m_traffic = false;
}

void HonestFleet::sendDue(qint64 nowNs)
{
    // Messages are sent until the running count matches elapsed time × rate: at 2.5 s and 200/s
    // the lobby total is 500. A slow pass catches up with a burst, and all messages of one pass
    // share a stamp.
    const double seconds = double(nowNs - m_trafficStartNs) / 1e9;
    const std::string stamp = std::to_string(nowNs);
    std::uniform_int_distribution<int> anyStable(0, m_stable - 1);
    while (double(m_lobbyReceipts.size()) < seconds * m_lobbyRate) {
        Client &sender = *m_clients[size_t(anyStable(m_random))];
        std::string msgId = 'L' + std::to_string(m_lobbyReceipts.size());
        m_lobbyReceipts.push_back(0);
        m_lobbyRefused.push_back(0);
        std::string frame = R"({"type":"chat_send","msg_id":")" + msgId + R"(","to":null,"text":")" + stamp + "\"}";
        sendChat(sender, std::move(msgId), std::move(frame));
    }
    // A direct message needs a recipient other than its sender, so it needs at least two stable
    // clients.
    if (m_stable < 2)
        return;
    std::uniform_int_distribution<int> anyOther(1, m_stable - 1);
    while (double(m_directReceived.size()) < seconds * m_directRate) {
        const int from = anyStable(m_random);
        // An offset of 1 to m_stable-1 never lands on the sender: with 1000 stable, sender 998 and
        // offset 5, the recipient is 3.
        const int to = (from + anyOther(m_random)) % m_stable;
        std::string msgId = 'D' + std::to_string(m_directReceived.size());
        m_directReceived.push_back(0);
        m_directDelivered.push_back(0);
        m_directAcked.push_back(0);
        m_directEnds.emplace_back(from, to);
        std::string frame = R"({"type":"chat_send","msg_id":")" + msgId + R"(","to":")" + m_clients[size_t(to)]->id
                            + R"(","text":")" + stamp + "\"}";
        sendChat(*m_clients[size_t(from)], std::move(msgId), std::move(frame));
    }
}

void HonestFleet::sendChat(Client &client, std::string msgId, std::string frame)
{
    // A client away sends it once signed in again, after what waits before it.
    if (client.signedIn)
        client.socket.sendText(frame);
    // Every message waits in unanswered until its answer arrives, whether it was sent now or is
    // held for a later sign-in.
    client.unanswered.emplace_back(std::move(msgId), std::move(frame));
}

void HonestFleet::observePresence(std::string_view text)
{
    static constexpr std::string_view idKey = R"("id":")";
    // A full presence list replaces the whole observed set with every id it contains.
    if (startsWith(text, R"({"type":"presence",)")) {
        m_observed.clear();
        for (std::size_t at = text.find(idKey); at != std::string_view::npos; at = text.find(idKey, at + 1)) {
            const std::size_t from = at + idKey.size();
            m_observed.emplace(text.substr(from, text.find('"', from) - from));
        }
    } else if (startsWith(text, R"({"type":"presence_join")")) {
        m_observed.emplace(member(text, idKey));
    } else if (startsWith(text, R"({"type":"presence_leave")")) {
        const auto it = m_observed.find(member(text, idKey));
        if (it != m_observed.end())
            m_observed.erase(it);
    }
}

void HonestFleet::churnDue(qint64 nowNs)
{
    const int churners = int(m_clients.size()) - m_stable;
    const double seconds = double(nowNs - m_trafficStartNs) / 1e9;
    while (double(m_churned) < seconds * m_churnRate) {
        // One signs out and another signs in: the pool keeps half its clients online.
        const int leaving = m_stable + int(m_churned % churners);
        const int coming = m_stable + int((m_churned + churners / 2) % churners);
        ++m_churned;
        Client &out = *m_clients[size_t(leaving)];
        out.leaving = true;
        out.signedIn = false;
        setConnecting(out, false);
        out.socket.close();
        // Only a closed client is queued, and it goes to the front so the sign-in is not delayed
        // behind retries.
        if (m_clients[size_t(coming)]->socket.state() == PlainWebSocket::State::Closed)
            m_waiting.insert(m_waiting.begin(), coming);
    }
}

SecondFigures HonestFleet::takeSecond()
{
    const std::lock_guard lock(m_lock);
    // The mismatch is computed only while client 0 is signed in, since its view is the observed
    // set.
    if (m_clients.front()->signedIn) {
        int mismatch = 0;
        // The string_views point into the clients' ids and stay valid while the lock is held.
        std::set<std::string_view, std::less<>> online;
        for (const auto &client : m_clients) {
            if (!client->signedIn)
                continue;
            online.insert(client->id);
            // Counts signed-in clients missing from the observed set, and then observed ids that
            // are not signed in.
            mismatch += m_observed.count(client->id) == 0 ? 1 : 0;
        }
        for (const std::string &id : m_observed)
            mismatch += online.count(id) == 0 ? 1 : 0;
        m_second.presenceMismatch = mismatch;
    }
    // Returns the collected figures and starts a fresh set for the next second.
    return std::exchange(m_second, SecondFigures{});
}

HonestFleet::Totals HonestFleet::totals() const
{
    const std::lock_guard lock(m_lock);
    Totals totals;
    // Each unrefused lobby message is expected by every stable client, the sender included: with
    // 1000 stable and 998 receipts, it adds 2 missing.
    totals.lobbySent = qint64(m_lobbyReceipts.size());
    for (size_t i = 0; i < m_lobbyReceipts.size(); ++i) {
        if (m_lobbyRefused[i])
            ++totals.lobbyRefused;
        else
            totals.lobbyMissing += m_stable - m_lobbyReceipts[i];
    }
    totals.directSent = qint64(m_directReceived.size());
    // Unreceived direct messages and missing delivery proofs are the zero entries of their
    // vectors.
    totals.directMissing = qint64(std::count(m_directReceived.cbegin(), m_directReceived.cend(), 0));
    totals.receiptsMissing = qint64(std::count(m_directDelivered.cbegin(), m_directDelivered.cend(), 0));
    for (size_t i = 0; i < m_directAcked.size(); ++i) {
        // Only acknowledged and unreceived direct messages are considered. They count as lost if
        // the recipient is signed in, and as waiting otherwise.
        if (!m_directAcked[i] || m_directReceived[i])
            continue;
        // A recipient still away has it waiting for its next sign-in.
        if (m_clients[size_t(m_directEnds[i].second)]->signedIn)
            ++totals.directLost;
        else
            ++totals.directWaiting;
    }
    totals.falseReceipts = m_falseReceipts;
    totals.lobbyDuplicates = m_lobbyDuplicates;
    totals.directDuplicates = m_directDuplicates;
    totals.lobbyFromHistory = m_lobbyFromHistory;
    totals.reconnections = m_reconnections;
    totals.online =
        int(std::count_if(m_clients.cbegin(), m_clients.cend(), [](const auto &client) { return client->signedIn; }));
    // The stable clients are the first m_stable entries; any of them not signed in counts as
    // disconnected.
    totals.stableDisconnected = int(std::count_if(m_clients.cbegin(), m_clients.cbegin() + m_stable,
                                                  [](const auto &client) { return !client->signedIn; }));
    return totals;
}

QStringList HonestFleet::lostDirect(int count) const
{
    const std::lock_guard lock(m_lock);
    QStringList lost;
    // Uses the same rule as directLost in totals(), stopping after count entries.
    for (size_t i = 0; i < m_directAcked.size() && lost.size() < count; ++i) {
        if (m_directAcked[i] && !m_directReceived[i] && m_clients[size_t(m_directEnds[i].second)]->signedIn)
            lost.append(QStringLiteral("D%1 %2→%3")
                            .arg(i)
                            .arg(QString::fromStdString(m_clients[size_t(m_directEnds[i].first)]->id),
                                 QString::fromStdString(m_clients[size_t(m_directEnds[i].second)]->id)));
    }
    return lost;
}

QStringList HonestFleet::leaves() const
{
    const std::lock_guard lock(m_lock);
    return m_leaves;
}

} // namespace halvern::bench
