#pragma once

#include "raw_client.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <vector>

namespace halvern::bench {

// The attackers that get round a per-connection budget, each from an address
// of its own: a connection that only sends pings and made-up pongs and reads
// nothing; twenty identities flooding the lobby; one identity signing in
// five times a second; one sender stuffing an absent user's queue.
class AmplifyingClients : public QObject {
public:
    explicit AmplifyingClients(QUrl url);
    ~AmplifyingClients() override;

    void start();
    void stop();

    bool pingFloodCutOff() const { return m_pingFloodCutOff; }
    // Lobby text bytes of the flood the server took, and the seconds it ran.
    qint64 lobbyBytesTaken() const { return m_lobbyBytesTaken; }
    int lobbyRefused() const { return m_lobbyRefused; }
    double seconds() const { return double(m_clock.elapsed()) / 1000.0; }
    // Sign-ins of the one identity the server welcomed, and refused.
    int signInsWelcomed() const { return m_signInsWelcomed; }
    int signInsRefused() const { return m_signInsRefused; }
    // Messages for the absent user the server queued, and refused.
    int stuffingQueued() const { return m_stuffingQueued; }
    int stuffingRefused() const { return m_stuffingRefused; }

private:
    void startPingFlood();
    void startLobbyFlood();
    void signInAgain();
    void startStuffing();

    QUrl m_url;
    QElapsedTimer m_clock;
    std::unique_ptr<testing::RawClient> m_pingFlood;
    std::vector<std::unique_ptr<testing::RawClient>> m_lobbyFlood;
    std::unique_ptr<testing::RawClient> m_churner;
    QByteArray m_churnHello;
    std::unique_ptr<testing::RawClient> m_victim;
    std::unique_ptr<testing::RawClient> m_stuffer;
    QTimer m_pingTimer;
    QTimer m_lobbyTimer;
    QTimer m_churnTimer;
    QTimer m_stuffTimer;
    bool m_pingFloodCutOff = false;
    qint64 m_lobbyBytesTaken = 0;
    int m_lobbyRefused = 0;
    int m_signInsWelcomed = 0;
    int m_signInsRefused = 0;
    int m_stuffingQueued = 0;
    int m_stuffingRefused = 0;
};

} // namespace halvern::bench
