#include "signaling/signaling_client.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "signaling/websocket_signaling_channel.h"
#include "core/log_channels.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>

#include <deque>
#include <variant>

namespace halvern {

namespace {
const QString &channelName = channels::signalingClient;

struct TextEvent {
    QString text;
};
struct BinaryEvent {};
struct LossEvent {};
using FrameEvent = std::variant<TextEvent, BinaryEvent, LossEvent>;
} // namespace

// The client's subscription to one channel's frames. While paused, events
// wait in arrival order and are handled on resume.
class FrameSubscription : public QObject {
public:
    using Sink = std::function<void(const FrameEvent &)>;

    FrameSubscription(SignalingChannel &channel, Sink sink) : m_sink(std::move(sink))
    {
        connect(&channel, &SignalingChannel::textFrame, this, [this](const QString &t) { push(TextEvent{t}); });
        connect(&channel, &SignalingChannel::binaryFrame, this, [this] { push(BinaryEvent{}); });
        connect(&channel, &SignalingChannel::streamError, this, [this] { push(LossEvent{}); });
        connect(&channel, &SignalingChannel::streamEnded, this, [this] { push(LossEvent{}); });
    }

    void pause() { m_paused = true; }
    void resume()
    {
        m_paused = false;
        drain();
    }
    // Stops delivery at once; the object goes away with the next event-loop turn.
    void cancel()
    {
        m_cancelled = true;
        m_pending.clear();
        disconnect();
        deleteLater();
    }

private:
    void push(FrameEvent event)
    {
        m_pending.push_back(std::move(event));
        drain();
    }
    // Frames that piled up while paused are handled a slice at a time, so a
    // backlog never holds the GUI thread for long.
    void drain()
    {
        QElapsedTimer slice;
        slice.start();
        while (!m_paused && !m_cancelled && !m_pending.empty()) {
            if (slice.elapsed() >= drainSliceMs) {
                drainLater();
                return;
            }
            FrameEvent event = std::move(m_pending.front());
            m_pending.pop_front();
            m_sink(event);
        }
    }
    void drainLater()
    {
        if (m_drainQueued)
            return;
        m_drainQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_drainQueued = false;
                drain();
            },
            Qt::QueuedConnection);
    }

    static constexpr qint64 drainSliceMs = 8;

    Sink m_sink;
    std::deque<FrameEvent> m_pending;
    bool m_paused = false;
    bool m_cancelled = false;
    bool m_drainQueued = false;
};

QString nameOf(ConnectionStatus status)
{
    switch (status) {
    case ConnectionStatus::disconnected:
        return QStringLiteral("disconnected");
    case ConnectionStatus::connecting:
        return QStringLiteral("connecting");
    case ConnectionStatus::connected:
        return QStringLiteral("connected");
    }
    return {};
}

SignalingClient::SignalingClient(IdentityStore &identityStore, QUrl serverUri, QObject *parent)
    : QObject(parent),
      m_identityStore(identityStore),
      m_serverUri(std::move(serverUri)),
      m_channelFactory([](const QUrl &uri) {
          return std::shared_ptr<SignalingChannel>(new WebSocketSignalingChannel(uri),
                                                   [](SignalingChannel *c) { c->deleteLater(); });
      })
{
}

SignalingClient::~SignalingClient()
{
    if (m_subscription)
        m_subscription->cancel();
}

void SignalingClient::setChannelFactory(ChannelFactory factory)
{
    m_channelFactory = std::move(factory);
}

void SignalingClient::setReconnectDelay(std::chrono::milliseconds delay)
{
    m_reconnectDelay = delay;
}

void SignalingClient::start()
{
    m_identityLoading = share(loadIdentity());
    spawn(connectOnce(), QStringLiteral("connection attempt"), channelName);
}

QCoro::Task<> SignalingClient::loadIdentity()
{
    const QPointer<SignalingClient> self(this);
    std::optional<StoredIdentity> identity = co_await m_identityStore.load();
    // A Welcome handled meanwhile issued a newer identity than the file's.
    if (self && !m_identity)
        m_identity = std::move(identity);
}

QCoro::Task<> SignalingClient::connectOnce()
{
    setStatus(ConnectionStatus::connecting);
    const std::shared_ptr<SignalingChannel> channel = m_channelFactory(m_serverUri);
    m_channel = channel;
    m_subscription = new FrameSubscription(*channel, [this, c = channel.get()](const FrameEvent &event) {
        if (const auto *text = std::get_if<TextEvent>(&event))
            handleFrame(text->text);
        else if (std::holds_alternative<BinaryEvent>(event))
            log(QStringLiteral("dropped non-text frame"), channelName);
        else
            scheduleReconnect(c);
    });

    // Every resumption re-checks that the client and this attempt's channel still stand.
    const QPointer<SignalingClient> self(this);
    try {
        co_await channel->ready();
    } catch (...) {
        if (!self)
            co_return;
        log(QLatin1String("connection failed: ") + errorText(std::current_exception()), channelName);
        scheduleReconnect(channel.get());
        co_return;
    }
    if (!self)
        co_return;
    co_await m_identityLoading;
    if (!self || m_channel != channel)
        co_return;
    write(*channel, Hello{m_identity ? std::optional(m_identity->id) : std::nullopt,
                          m_identity ? std::optional(m_identity->secret) : std::nullopt});
    setStatus(ConnectionStatus::connected);
}

void SignalingClient::handleFrame(const QString &text)
{
    SignalingMessage message;
    try {
        message = parseServerMessage(text);
    } catch (const FormatError &) {
        log(QLatin1String("dropped unparsable frame, length=") + QString::number(text.size()), channelName);
        return;
    }
    if (const auto *welcome = std::get_if<Welcome>(&message); welcome && welcome->secret) {
        spawn(persistAndPublishWelcome(*welcome), QStringLiteral("identity update"), channelName);
        return;
    }
    if (const auto *error = std::get_if<SignalingError>(&message); error && error->code == QLatin1String("replaced"))
        m_replaced = true;
    publish(std::move(message));
}

QCoro::Task<> SignalingClient::persistAndPublishWelcome(Welcome welcome)
{
    // No later frame is handled before this Welcome is published.
    const QPointer<SignalingClient> self(this);
    const QPointer<FrameSubscription> subscription = m_subscription;
    if (subscription)
        subscription->pause();
    const auto resume = qScopeGuard([self, subscription] {
        if (self && subscription && subscription == self->m_subscription)
            subscription->resume();
    });

    m_identity = StoredIdentity{welcome.id, *welcome.secret};
    try {
        co_await m_identityStore.save(*m_identity);
    } catch (...) {
        log(QLatin1String("failed to persist identity, error=") + errorText(std::current_exception()), channelName);
    }
    if (self)
        publish(std::move(welcome));
}

void SignalingClient::publish(SignalingMessage message)
{
    post(this, [this, message = std::move(message)] { emit messageReceived(message); });
}

void SignalingClient::setStatus(ConnectionStatus status)
{
    m_status = status;
    post(this, [this, status] { emit statusChanged(status); });
}

void SignalingClient::write(SignalingChannel &channel, const SignalingMessage &message)
{
    channel.add(encodeMessage(message));
}

void SignalingClient::send(const SignalingMessage &message)
{
    if (!m_channel)
        log(QLatin1String("send dropped, not connected, type=") + typeOf(message), channelName);
    else if (m_status == ConnectionStatus::connected)
        write(*m_channel, message);
    else
        log(QLatin1String("send dropped, handshake not complete, type=") + typeOf(message), channelName);
}

void SignalingClient::scheduleReconnect(const SignalingChannel *channel)
{
    if (!m_channel || channel != m_channel.get())
        return;
    if (m_subscription)
        m_subscription->cancel();
    m_subscription = nullptr;
    m_channel.reset();
    setStatus(ConnectionStatus::disconnected);
    if (m_replaced) {
        log(QStringLiteral("not reconnecting, replaced by another connection"), channelName);
        return;
    }
    log(QLatin1String("connection lost, reconnecting in ") + QString::number(m_reconnectDelay.count())
            + QLatin1String("ms"),
        channelName);
    QTimer::singleShot(m_reconnectDelay, this,
                       [this] { spawn(connectOnce(), QStringLiteral("connection attempt"), channelName); });
}

} // namespace halvern
