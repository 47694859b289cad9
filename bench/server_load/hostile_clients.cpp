/*
 * Runs the load test's misbehaving connections, each a RawClient whose opened, received and closed
 * callbacks carry its behaviour. start() opens four of them and starts the connection loop's
 * timer. Repeated sending runs on QTimers that are hooked up only once a connection opens or is
 * welcomed, and the garbage client renews itself from its own closed callback. stop() halts every
 * timer and passes each client through quiet() before it is destroyed, so no callback reaches this
 * object afterwards.
 */
#include "hostile_clients.h"

#include "core/json.h"

#include <QRandomGenerator>

namespace halvern::bench {

namespace {

// A hello with null id and secret, which the deaf, big-sending and looping clients send to be
// issued a new identity.
const QByteArray newIdentity = R"({"type":"hello","id":null,"secret":null})";
// Connections the looping client keeps before it lets the oldest go.
constexpr size_t loopKept = 200;
// The flood's own address, so it is limited apart from the honest clients.
const QHostAddress loopAddress(QStringLiteral("127.0.0.5"));

// 4000 clusters of a family emoji (seven code points each): 100 KB of UTF-8.
std::string largestText()
{
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                         "\xE2\x80\x8D\xF0\x9F\x91\xA6";
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += family;
    return text;
}

} // namespace

// Clears the three callbacks and hands the client back; callers drop the result, so the client is
// destroyed at the end of that statement, already unhooked. A null pointer passes through
// untouched.
std::unique_ptr<testing::RawClient> quiet(std::unique_ptr<testing::RawClient> client)
{
    if (client) {
        client->opened = nullptr;
        client->received = nullptr;
        client->closed = nullptr;
    }
    return client;
}

HostileClients::HostileClients(QUrl url) : m_url(std::move(url))
{
    connect(&m_loopTimer, &QTimer::timeout, this, &HostileClients::loopOnce);
}

HostileClients::~HostileClients()
{
    stop();
}

void HostileClients::start()
{
    // Set before garbageOnce, which returns at once while it is false; the garbage client has no
    // timer and renews itself from its closed callback.
    m_running = true;
    startDeaf();
    startFlooder();
    startBigSender();
    m_loopTimer.start(10);
    garbageOnce();
}

void HostileClients::stop()
{
    // Cleared first so that a garbageOnce already scheduled by singleShot returns without opening
    // a new client.
    m_running = false;
    for (QTimer *timer : {&m_deafTimer, &m_floodTimer, &m_bigTimer, &m_loopTimer})
        timer->stop();
    quiet(std::move(m_deaf));
    quiet(std::move(m_flooder));
    quiet(std::move(m_bigSender));
    quiet(std::move(m_garbage));
    while (!m_loop.empty()) {
        quiet(std::move(m_loop.front()));
        m_loop.pop_front();
    }
}

void HostileClients::startDeaf()
{
    m_deaf = std::make_unique<testing::RawClient>(m_url);
    m_deaf->opened = [this] { m_deaf->sendText(newIdentity); };
    m_deaf->received = [this](const testing::RawClient::Frame &frame) {
        if (!frame.payload.startsWith(R"({"type":"welcome")"))
            return;
        m_deafId = stringOf(parseJson(QString::fromUtf8(frame.payload))["id"]);
        // The id is kept for deafId(); then reading stops, so whatever the server writes to this
        // client piles up unread.
        m_deaf->stopReading();
        // The largest messages the server accepts, to itself, make the server
        // write to it; it reads none.
        connect(&m_deafTimer, &QTimer::timeout, this, [this, count = 0]() mutable {
            // Each tick sends one message to its own id with a new msg_id (deaf0, deaf1, …), the
            // counter living in the mutable lambda.
            m_deaf->sendText(QByteArray::fromStdString(dumpJsonUtf8(Json{{"type", "chat_send"},
                                                                         {"msg_id", "deaf" + std::to_string(count++)},
                                                                         {"to", toUtf8(m_deafId)},
                                                                         {"text", largestText()}})));
        });
        m_deafTimer.start(100);
    };
    m_deaf->closed = [this] { m_deafTimer.stop(); };
}

void HostileClients::startFlooder()
{
    m_flooder = std::make_unique<testing::RawClient>(m_url);
    m_flooder->opened = [this] {
        connect(&m_floodTimer, &QTimer::timeout, this, [this] {
            // Twenty empty text frames per 2 ms tick, about 10,000 a second; this client never
            // says hello.
            for (int i = 0; i < 20; ++i)
                m_flooder->sendText(QByteArray());
        });
        m_floodTimer.start(2);
    };
    m_flooder->closed = [this] {
        m_flooderCutOff = true;
        m_floodTimer.stop();
    };
}

void HostileClients::startBigSender()
{
    m_bigSender = std::make_unique<testing::RawClient>(m_url);
    m_bigSender->opened = [this] {
        m_bigSender->sendText(newIdentity);
        const std::string head = R"({"type":"chat_send","msg_id":"big","to":null,"text":")";
        // Sized to exactly 256 KiB: the head, the filler and the closing quote and brace, which
        // are the 2 subtracted bytes.
        const QByteArray frame =
            QByteArray::fromStdString(head + std::string(256 * 1024 - head.size() - 2, 'b') + "\"}");
        connect(&m_bigTimer, &QTimer::timeout, this, [this, frame] { m_bigSender->sendText(frame); });
        m_bigTimer.start(5);
    };
    m_bigSender->closed = [this] {
        m_bigSenderCutOff = true;
        m_bigTimer.stop();
    };
}

void HostileClients::loopOnce()
{
    // One new client every 10 ms with at most 200 kept means about 100 a second, each held about 2
    // s before the oldest is dropped.
    if (m_loop.size() >= loopKept) {
        quiet(std::move(m_loop.front()));
        m_loop.pop_front();
    }
    auto client = std::make_unique<testing::RawClient>(m_url, loopAddress);
    // The opened lambda keeps the raw pointer, since moving the unique_ptr into m_loop leaves the
    // object where it is.
    testing::RawClient *raw = client.get();
    ++m_loopOpened;
    raw->opened = [raw] { raw->sendText(newIdentity); };
    raw->received = [this](const testing::RawClient::Frame &frame) {
        // Counts only welcomes that carry a secret, that is identities the server issued.
        if (frame.payload.startsWith(R"({"type":"welcome")") && frame.payload.contains(R"("secret":")"))
            ++m_loopIdentities;
    };
    raw->closed = [this] { ++m_loopEnded; };
    m_loop.push_back(std::move(client));
}

void HostileClients::garbageOnce()
{
    if (!m_running)
        return;
    quiet(std::move(m_garbage));
    m_garbage = std::make_unique<testing::RawClient>(m_url);
    ++m_garbageOpened;
    m_garbage->opened = [this] {
        // Longer than any frame the server accepts, so it cannot wait for the rest.
        QByteArray noise(300 * 1024, Qt::Uninitialized);
        for (char &byte : noise)
            byte = char(QRandomGenerator::global()->bounded(256));
        m_garbage->sendBytes(noise);
    };
    m_garbage->closed = [this] {
        ++m_garbageClosed;
        // Each close is counted and schedules the next session 100 ms later, until stop() clears
        // m_running.
        QTimer::singleShot(100, this, &HostileClients::garbageOnce);
    };
}

} // namespace halvern::bench
