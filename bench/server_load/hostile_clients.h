#pragma once

#include "raw_client.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <memory>

namespace halvern::bench {

// Unhooks a client that is let go, so its last events reach nobody.
std::unique_ptr<testing::RawClient> quiet(std::unique_ptr<testing::RawClient> client);

// The five attackers of the load test, each in a loop of its own until stopped:
// one never reads (and sends the largest messages to itself), one floods empty
// frames, one sends frames of the largest size, one opens connections and asks
// for new identities from its own address, one sends garbage.
class HostileClients : public QObject {
public:
    explicit HostileClients(QUrl url);
    ~HostileClients() override;

    void start();
    void stop();

    // The never-reading client's identifier, once it has signed in.
    const QString &deafId() const { return m_deafId; }
    // Whether the server has ended each flood's connection.
    bool flooderCutOff() const { return m_flooderCutOff; }
    bool bigSenderCutOff() const { return m_bigSenderCutOff; }
    // Garbage sessions opened, and those the server closed.
    int garbageOpened() const { return m_garbageOpened; }
    int garbageClosed() const { return m_garbageClosed; }
    // Connections the looping client opened, those the server refused or
    // closed, and identities it was issued.
    int loopOpened() const { return m_loopOpened; }
    int loopEnded() const { return m_loopEnded; }
    int loopIdentities() const { return m_loopIdentities; }

private:
    void startDeaf();
    void startFlooder();
    void startBigSender();
    void loopOnce();
    void garbageOnce();

    QUrl m_url;
    bool m_running = false;
    std::unique_ptr<testing::RawClient> m_deaf;
    std::unique_ptr<testing::RawClient> m_flooder;
    std::unique_ptr<testing::RawClient> m_bigSender;
    std::unique_ptr<testing::RawClient> m_garbage;
    std::deque<std::unique_ptr<testing::RawClient>> m_loop;
    QTimer m_deafTimer;
    QTimer m_floodTimer;
    QTimer m_bigTimer;
    QTimer m_loopTimer;
    QString m_deafId;
    bool m_flooderCutOff = false;
    bool m_bigSenderCutOff = false;
    int m_garbageOpened = 0;
    int m_garbageClosed = 0;
    int m_loopOpened = 0;
    int m_loopEnded = 0;
    int m_loopIdentities = 0;
};

} // namespace halvern::bench
