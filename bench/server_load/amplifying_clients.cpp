#include "amplifying_clients.h"

#include "core/json.h"
#include "hostile_clients.h"

namespace halvern::bench {

namespace {

const QByteArray newIdentity = R"({"type":"hello","id":null,"secret":null})";
constexpr int lobbyFlooders = 20;
// The longest lobby text in plain letters (4000 of them) from each flooder,
// twice a second: 160 KB/s from one address, five times its lobby budget.
constexpr int lobbyTextBytes = 4000;

QHostAddress attackerAddress(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

bool isType(const QByteArray &text, const char *type)
{
    return text.startsWith(QByteArray(R"({"type":")") + type + '"');
}

QByteArray chatSend(const QByteArray &msgId, const QByteArray &to, const QByteArray &text)
{
    return R"({"type":"chat_send","msg_id":")" + msgId + R"(","to":)" + to + R"(,"text":")" + text + "\"}";
}

} // namespace

AmplifyingClients::AmplifyingClients(QUrl url) : m_url(std::move(url))
{
}

AmplifyingClients::~AmplifyingClients()
{
    stop();
}

void AmplifyingClients::start()
{
    m_clock.start();
    startPingFlood();
    startLobbyFlood();
    connect(&m_churnTimer, &QTimer::timeout, this, &AmplifyingClients::signInAgain);
    startStuffing();
}

void AmplifyingClients::stop()
{
    for (QTimer *timer : {&m_pingTimer, &m_lobbyTimer, &m_churnTimer, &m_stuffTimer})
        timer->stop();
    quiet(std::move(m_pingFlood));
    for (auto &client : m_lobbyFlood)
        quiet(std::move(client));
    m_lobbyFlood.clear();
    quiet(std::move(m_churner));
    quiet(std::move(m_victim));
    quiet(std::move(m_stuffer));
}

void AmplifyingClients::startPingFlood()
{
    m_pingFlood = std::make_unique<testing::RawClient>(m_url, attackerAddress(6));
    m_pingFlood->opened = [this] { m_pingFlood->sendText(newIdentity); };
    m_pingFlood->received = [this](const testing::RawClient::Frame &frame) {
        if (!isType(frame.payload, "welcome"))
            return;
        m_pingFlood->stopReading();
        // Twenty largest pings and twenty made-up pongs, framed once: the
        // attack costs the bench little. A zero mask leaves the payload as it is.
        QByteArray block;
        for (const char opcode : {'\x89', '\x8A'}) {
            for (int i = 0; i < 20; ++i)
                block += QByteArray(1, opcode) + QByteArray("\xFD\0\0\0\0", 5) + QByteArray(125, 'p');
        }
        connect(&m_pingTimer, &QTimer::timeout, this, [this, block] {
            // It reads nothing, so only the kernel knows of the reset.
            if (m_pingFlood->isClosedByKernel()) {
                m_pingFloodCutOff = true;
                m_pingTimer.stop();
                return;
            }
            m_pingFlood->sendBytes(block);
        });
        m_pingTimer.start(4);
    };
    m_pingFlood->closed = [this] {
        m_pingFloodCutOff = true;
        m_pingTimer.stop();
    };
}

void AmplifyingClients::startLobbyFlood()
{
    const QByteArray text(lobbyTextBytes, 'l');
    for (int i = 0; i < lobbyFlooders; ++i) {
        auto client = std::make_unique<testing::RawClient>(m_url, attackerAddress(7));
        testing::RawClient *raw = client.get();
        raw->opened = [raw] { raw->sendText(newIdentity); };
        raw->received = [this](const testing::RawClient::Frame &frame) {
            if (isType(frame.payload, "chat_ack"))
                m_lobbyBytesTaken += lobbyTextBytes;
            else if (isType(frame.payload, "error") && frame.payload.contains(R"("rate_limited")"))
                ++m_lobbyRefused;
        };
        m_lobbyFlood.push_back(std::move(client));
    }
    connect(&m_lobbyTimer, &QTimer::timeout, this, [this, text, count = 0]() mutable {
        for (const auto &client : m_lobbyFlood) {
            if (client->isOpen())
                client->sendText(chatSend("flood" + QByteArray::number(count++), "null", text));
        }
    });
    m_lobbyTimer.start(500);
}

void AmplifyingClients::signInAgain()
{
    quiet(std::move(m_churner));
    m_churner = std::make_unique<testing::RawClient>(m_url, attackerAddress(8));
    testing::RawClient *raw = m_churner.get();
    raw->opened = [this, raw] { raw->sendText(m_churnHello.isEmpty() ? newIdentity : m_churnHello); };
    raw->received = [this](const testing::RawClient::Frame &frame) {
        if (isType(frame.payload, "welcome")) {
            if (m_churnHello.isEmpty()) {
                const Json welcome = parseJson(QString::fromUtf8(frame.payload));
                m_churnHello = QByteArray::fromStdString(
                    dumpJsonUtf8(Json{{"type", "hello"}, {"id", welcome["id"]}, {"secret", welcome["secret"]}}));
            } else {
                ++m_signInsWelcomed;
            }
        } else if (frame.payload.contains(R"("rate_limited")")) {
            ++m_signInsRefused;
        }
    };
    // Five a second: within the connection rate, so the sign-in bound is what stops it.
    if (!m_churnTimer.isActive())
        m_churnTimer.start(200);
}

void AmplifyingClients::startStuffing()
{
    // The victim signs in once from elsewhere and leaves; the stuffer then
    // sends it direct messages as fast as it may.
    m_victim = std::make_unique<testing::RawClient>(m_url, attackerAddress(9));
    m_victim->opened = [this] { m_victim->sendText(newIdentity); };
    m_victim->received = [this](const testing::RawClient::Frame &frame) {
        if (!isType(frame.payload, "welcome"))
            return;
        const QByteArray to =
            QByteArray::fromStdString(dumpJsonUtf8(parseJson(QString::fromUtf8(frame.payload))["id"]));
        QTimer::singleShot(0, this, [this, to] {
            quiet(std::move(m_victim));
            m_stuffer = std::make_unique<testing::RawClient>(m_url, attackerAddress(10));
            m_stuffer->opened = [this] { m_stuffer->sendText(newIdentity); };
            m_stuffer->received = [this](const testing::RawClient::Frame &answer) {
                if (isType(answer.payload, "chat_ack"))
                    ++m_stuffingQueued;
                else if (answer.payload.contains(R"("queue_full")"))
                    ++m_stuffingRefused;
            };
            connect(&m_stuffTimer, &QTimer::timeout, this, [this, to, count = 0]() mutable {
                if (m_stuffer->isOpen())
                    m_stuffer->sendText(chatSend("stuff" + QByteArray::number(count++), to, "stuffing"));
            });
            // Within the frame rate, so the queue bound is what stops it.
            m_stuffTimer.start(40);
        });
    };
    signInAgain();
}

} // namespace halvern::bench
