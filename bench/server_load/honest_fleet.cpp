#include "honest_fleet.h"

#include "core/json.h"

#include <QRandomGenerator>

namespace halvern::bench {

namespace {

// The text of member `key` (a string the server wrote without escapes).
QStringView member(QStringView text, QLatin1String key)
{
    const qsizetype start = text.indexOf(key);
    if (start < 0)
        return {};
    const qsizetype from = start + key.size();
    return text.sliced(from, text.indexOf(QLatin1Char('"'), from) - from);
}

double msSince(qint64 stampNs)
{
    return double(loadClock().nsecsElapsed() - stampNs) / 1e6;
}

} // namespace

struct HonestFleet::Client {
    QWebSocket socket;
    Account account;
    bool stable = false;
    bool signedIn = false;
    qint64 helloAtNs = 0;
    QMetaObject::Connection hello;
};

HonestFleet::HonestFleet(int stable, int churners) : m_stable(stable)
{
    for (int i = 0; i < stable + churners; ++i) {
        auto client = std::make_unique<Client>();
        client->stable = i < stable;
        Client *raw = client.get();
        client->socket.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        connect(&client->socket, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { receive(*raw, text); });
        connect(&client->socket, &QWebSocket::disconnected, this, [raw] { raw->signedIn = false; });
        m_clients.push_back(std::move(client));
    }
    connect(&m_sendTimer, &QTimer::timeout, this, &HonestFleet::sendTick);
    connect(&m_churnTimer, &QTimer::timeout, this, &HonestFleet::churnTick);
}

HonestFleet::~HonestFleet() = default;

void HonestFleet::connectClient(Client &client, const QUrl &url, bool withIdentity)
{
    disconnect(client.hello);
    client.hello = connect(&client.socket, &QWebSocket::connected, this, [&client, withIdentity] {
        client.helloAtNs = loadClock().nsecsElapsed();
        const Json id = withIdentity ? Json(toUtf8(client.account.id)) : Json(nullptr);
        const Json secret = withIdentity ? Json(toUtf8(client.account.secret)) : Json(nullptr);
        client.socket.sendTextMessage(dumpJson(Json{{"type", "hello"}, {"id", id}, {"secret", secret}}));
    });
    client.socket.open(url);
}

void HonestFleet::enrol(const QUrl &url, std::function<void()> done)
{
    m_allSignedIn = std::move(done);
    m_signingIn = int(m_clients.size());
    for (auto &client : m_clients)
        connectClient(*client, url, false);
}

void HonestFleet::reconnect(const QUrl &url, std::function<void()> done)
{
    m_url = url;
    m_allSignedIn = std::move(done);
    const int churners = int(m_clients.size()) - m_stable;
    m_signingIn = m_stable + churners / 2;
    for (int i = 0; i < m_signingIn; ++i)
        connectClient(*m_clients[size_t(i)], url, true);
}

void HonestFleet::closeAll()
{
    for (auto &client : m_clients)
        client->socket.close();
}

void HonestFleet::startTraffic(double lobbyPerSecond, double directPerSecond, double churnPerSecond)
{
    m_lobbyRate = lobbyPerSecond;
    m_directRate = directPerSecond;
    m_trafficStartNs = loadClock().nsecsElapsed();
    m_sendTimer.start(5);
    if (churnPerSecond > 0 && m_clients.size() > size_t(m_stable))
        m_churnTimer.start(int(1000.0 / churnPerSecond));
}

void HonestFleet::stopTraffic()
{
    m_sendTimer.stop();
    m_churnTimer.stop();
}

void HonestFleet::sendTick()
{
    QRandomGenerator &random = *QRandomGenerator::global();
    const double seconds = double(loadClock().nsecsElapsed() - m_trafficStartNs) / 1e9;
    const QString stamp = QString::number(loadClock().nsecsElapsed());
    while (double(m_lobbyReceipts.size()) < seconds * m_lobbyRate) {
        Client &sender = *m_clients[size_t(random.bounded(m_stable))];
        const QString msgId = QStringLiteral("L") + QString::number(m_lobbyReceipts.size());
        m_lobbyReceipts.push_back(0);
        sender.socket.sendTextMessage(
            dumpJson(Json{{"type", "chat_send"}, {"msg_id", toUtf8(msgId)}, {"to", nullptr}, {"text", toUtf8(stamp)}}));
    }
    while (double(m_directReceived.size()) < seconds * m_directRate && m_stable > 1) {
        const int from = random.bounded(m_stable);
        const int to = (from + 1 + random.bounded(m_stable - 1)) % m_stable;
        const QString msgId = QStringLiteral("D") + QString::number(m_directReceived.size());
        m_directReceived.push_back(0);
        m_directDelivered.push_back(0);
        m_clients[size_t(from)]->socket.sendTextMessage(dumpJson(Json{{"type", "chat_send"},
                                                                      {"msg_id", toUtf8(msgId)},
                                                                      {"to", toUtf8(m_clients[size_t(to)]->account.id)},
                                                                      {"text", toUtf8(stamp)}}));
    }
}

void HonestFleet::churnTick()
{
    const int churners = int(m_clients.size()) - m_stable;
    // One signs out and another signs in: the pool holds half its clients online.
    Client &leaving = *m_clients[size_t(m_stable + m_churnIndex % churners)];
    Client &coming = *m_clients[size_t(m_stable + (m_churnIndex + churners / 2) % churners)];
    ++m_churnIndex;
    leaving.socket.close();
    if (coming.socket.state() == QAbstractSocket::UnconnectedState)
        connectClient(coming, m_url, true);
}

void HonestFleet::receive(Client &client, const QString &text)
{
    const QStringView view(text);
    if (view.startsWith(QLatin1String(R"({"type":"chat","msg_id":")"))) {
        const QStringView msgId = member(view, QLatin1String(R"("msg_id":")"));
        const double ms = msSince(member(view, QLatin1String(R"("text":")")).toLongLong());
        const size_t index = size_t(msgId.sliced(1).toLongLong());
        if (msgId.startsWith(QLatin1Char('L'))) {
            if (client.stable && index < m_lobbyReceipts.size()) {
                ++m_lobbyReceipts[index];
                m_second.lobbyMs.push_back(ms);
            }
        } else if (index < m_directReceived.size() && !m_directReceived[index]) {
            m_directReceived[index] = 1;
            m_second.directMs.push_back(ms);
        }
    } else if (view.startsWith(QLatin1String(R"({"type":"chat_delivered")"))) {
        const size_t index = size_t(member(view, QLatin1String(R"("msg_id":")")).sliced(1).toLongLong());
        if (index < m_directDelivered.size())
            m_directDelivered[index] = 1;
    } else if (view.startsWith(QLatin1String(R"({"type":"presence_leave")"))) {
        if (&client == m_clients.front().get())
            m_leaves.append(member(view, QLatin1String(R"("id":")")).toString());
    } else if (view.startsWith(QLatin1String(R"({"type":"welcome")"))) {
        const Json welcome = parseJson(text);
        if (welcome["secret"].is_string())
            client.account = Account{stringOf(welcome["id"]), stringOf(welcome["secret"])};
    } else if (view.startsWith(QLatin1String(R"({"type":"chat_history")"))) {
        client.signedIn = true;
        m_second.signInMs.push_back(msSince(client.helloAtNs));
        if (m_signingIn > 0 && --m_signingIn == 0 && m_allSignedIn)
            m_allSignedIn();
    }
}

SecondFigures HonestFleet::takeSecond()
{
    return std::exchange(m_second, SecondFigures{});
}

qint64 HonestFleet::lobbyMissing() const
{
    qint64 missing = 0;
    for (const int receipts : m_lobbyReceipts)
        missing += m_stable - receipts;
    return missing;
}

qint64 HonestFleet::directMissing() const
{
    return qint64(std::count(m_directReceived.cbegin(), m_directReceived.cend(), 0));
}

qint64 HonestFleet::receiptsMissing() const
{
    return qint64(std::count(m_directDelivered.cbegin(), m_directDelivered.cend(), 0));
}

int HonestFleet::online() const
{
    return int(
        std::count_if(m_clients.cbegin(), m_clients.cend(), [](const auto &client) { return client->signedIn; }));
}

int HonestFleet::stableDisconnected() const
{
    return int(std::count_if(m_clients.cbegin(), m_clients.cbegin() + m_stable,
                             [](const auto &client) { return !client->signedIn; }));
}

} // namespace halvern::bench
