#pragma once

#include "load_figures.h"
#include "plain_websocket.h"

#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvern::bench {

// The honest clients of the load test: a stable crowd that stays signed in
// throughout, and a smaller pool that signs in and out (churn). They send
// lobby and direct messages carrying the send time, and note for every client
// which messages reached it. They run in a thread of their own on epoll, so
// the main thread stays free for the attackers and the server's output.
// Every public function may be called from the main thread.
class HonestFleet {
public:
    struct Totals {
        qint64 lobbySent = 0;
        // Lobby messages some stable client did not get (counted per client),
        // of those the server acknowledged.
        qint64 lobbyMissing = 0;
        // Lobby messages the server refused as busy (`rate_limited`): shed
        // under overload, and their senders told so.
        qint64 lobbyRefused = 0;
        qint64 directSent = 0;
        qint64 directMissing = 0;
        qint64 receiptsMissing = 0;
        int online = 0;
        int stableDisconnected = 0;
        // Direct messages the server acknowledged and the recipient, signed
        // in, never got; and those whose recipient is away (still queued).
        qint64 directLost = 0;
        qint64 directWaiting = 0;
        // Receipts (`chat_delivered`) for a message the recipient had not got.
        qint64 falseReceipts = 0;
        // Chat frames a client got again (and dropped by msg_id): lobby and direct.
        qint64 lobbyDuplicates = 0;
        qint64 directDuplicates = 0;
        // Lobby messages a resuming client got only from the history at its sign-in.
        qint64 lobbyFromHistory = 0;
        int reconnections = 0;
    };

    HonestFleet(int stable, int churners);
    ~HonestFleet();

    // Stable clients whose connection ends sign in again with their
    // identity, as the real client does, and send again what was not
    // acknowledged; the lobby history at sign-in fills their gap.
    void setResuming(bool resuming);

    // Every client signs in with a new identity, from the server on `port`.
    void enrol(std::uint16_t port);
    // Every stable client and half the churners sign in again with their
    // identity (a second server run on the same database).
    void reconnect(std::uint16_t port);
    // Whether the sign-ins asked for last are all done.
    bool allSignedIn() const { return m_signingIn.load() == 0; }
    void closeAll();

    // Starts sending at these rates per second, and churning.
    void startTraffic(double lobbyPerSecond, double directPerSecond, double churnPerSecond);
    void stopTraffic();

    // Figures of the second now ending; the fleet starts the next.
    SecondFigures takeSecond();
    Totals totals() const;
    // Identifiers the first stable client was told left (the attackers among them).
    QStringList leaves() const;
    // Direct messages acknowledged and not received by a recipient signed
    // in, as "msg_id from→to", at most `count`.
    QStringList lostDirect(int count) const;

private:
    struct Client {
        PlainWebSocket socket;
        int index = 0;
        std::string id;
        std::string secret;
        bool stable = false;
        bool signedIn = false;
        // Closed on purpose (churn), not by the server.
        bool leaving = false;
        // Between connecting and signed in.
        bool connecting = false;
        qint64 helloAtNs = 0;
        // When a resuming client lost its connection; 0 while it has one.
        qint64 lostAtNs = 0;
        // Lobby messages this client received, by number.
        std::vector<bool> lobbySeen;
        // What this client sent (its msg_id and frame) and the server has
        // not answered yet, in order: the server answers in order, and its
        // errors name no message.
        std::deque<std::pair<std::string, std::string>> unanswered;
    };

    void run();
    void connectClient(Client &client);
    // Starts waiting connections while fewer than a batch are signing in.
    void admitWaiting();
    enum class Answer {
        Acknowledged,
        // `rate_limited`: shed under load, its sender told so.
        Refused,
        // `server_error`: not stored; the client sends it again a moment later.
        Failed,
    };
    // The server answered the oldest unanswered message of `client`.
    void answered(Client &client, Answer answer);
    void setConnecting(Client &client, bool connecting);
    void opened(Client &client);
    void receive(Client &client, std::string_view text);
    void ended(Client &client);
    void sendDue(qint64 nowNs);
    // Sends `frame` (or keeps it for after the sign-in) and awaits its answer.
    void sendChat(Client &client, std::string msgId, std::string frame);
    // Takes what the observer is told about presence.
    void observePresence(std::string_view text);
    void retryDue(qint64 nowNs);
    void sendAgainDue(qint64 nowNs);
    void churnDue(qint64 nowNs);

    std::vector<std::unique_ptr<Client>> m_clients;
    const int m_stable;
    std::uint16_t m_port = 0;
    int m_epoll = -1;
    std::atomic<bool> m_quit{false};
    std::atomic<int> m_signingIn{0};
    // Clients waiting to connect, and those between connecting and signed in.
    std::vector<int> m_waiting;
    int m_connecting = 0;
    bool m_resuming = false;
    // Resuming clients waiting to connect again, and from when.
    std::vector<std::pair<qint64, int>> m_retrying;
    // Messages that failed, to send again from when, by whom.
    struct Failed {
        qint64 atNs;
        int client;
        std::pair<std::string, std::string> message;
    };
    std::vector<Failed> m_sendAgain;
    // Who the first client (the observer) is told is online.
    std::set<std::string, std::less<>> m_observed;

    // Held by the fleet's thread while it works, and by callers.
    mutable std::mutex m_lock;
    bool m_traffic = false;
    qint64 m_trafficStartNs = 0;
    double m_lobbyRate = 0;
    double m_directRate = 0;
    double m_churnRate = 0;
    qint64 m_churned = 0;
    std::mt19937 m_random{16};

    std::vector<int> m_lobbyReceipts;
    std::vector<char> m_lobbyRefused;
    std::vector<char> m_directReceived;
    std::vector<char> m_directDelivered;
    std::vector<char> m_directAcked;
    // Sender and recipient of each direct message.
    std::vector<std::pair<int, int>> m_directEnds;
    qint64 m_falseReceipts = 0;
    qint64 m_lobbyDuplicates = 0;
    qint64 m_directDuplicates = 0;
    qint64 m_lobbyFromHistory = 0;
    int m_reconnections = 0;
    SecondFigures m_second;
    QStringList m_leaves;
    std::thread m_thread;
};

} // namespace halvern::bench
