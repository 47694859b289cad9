#pragma once

#include "load_figures.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <vector>

namespace halvern::bench {

// The honest clients of the load test: a stable crowd that stays signed in
// throughout, and a smaller pool that signs in and out (churn). They send
// lobby and direct messages carrying the send time, and count what arrives.
class HonestFleet : public QObject {
public:
    struct Account {
        QString id;
        QString secret;
    };

    HonestFleet(int stable, int churners);
    ~HonestFleet() override;

    // Connects every client with a new identity; `done` once all are signed in.
    void enrol(const QUrl &url, std::function<void()> done);
    // Connects every client again with its identity (a second server run on
    // the same database); half the churners stay offline.
    void reconnect(const QUrl &url, std::function<void()> done);
    void closeAll();

    // Starts sending at these rates per second, and churning.
    void startTraffic(double lobbyPerSecond, double directPerSecond, double churnPerSecond);
    void stopTraffic();

    // Figures of the second now ending; the fleet starts the next.
    SecondFigures takeSecond();
    // Messages sent and not (yet) received by every stable client / by their recipient.
    qint64 lobbyMissing() const;
    qint64 directMissing() const;
    qint64 receiptsMissing() const;
    qint64 lobbySent() const { return qint64(m_lobbyReceipts.size()); }
    qint64 directSent() const { return qint64(m_directReceived.size()); }
    int online() const;
    int stableDisconnected() const;
    // Identifiers the stable clients were told left (the hostile ones among them).
    const QStringList &leaves() const { return m_leaves; }

private:
    struct Client;
    void connectClient(Client &client, const QUrl &url, bool withIdentity);
    void receive(Client &client, const QString &text);
    void sendTick();
    void churnTick();

    std::vector<std::unique_ptr<Client>> m_clients;
    int m_stable;
    QUrl m_url;
    std::function<void()> m_allSignedIn;
    int m_signingIn = 0;

    QTimer m_sendTimer;
    QTimer m_churnTimer;
    qint64 m_trafficStartNs = 0;
    double m_lobbyRate = 0;
    double m_directRate = 0;
    qint64 m_churnIndex = 0;

    std::vector<int> m_lobbyReceipts;
    std::vector<char> m_directReceived;
    std::vector<char> m_directDelivered;
    SecondFigures m_second;
    QStringList m_leaves;
};

} // namespace halvern::bench
