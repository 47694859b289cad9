#include "signaling/signaling_client.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "signaling/websocket_signaling_channel.h"
#include "core/log_channels.h"
#include "core/turn_budget.h"
#include "storage/pending_saves.h"

#include <QScopeGuard>
#include <QTimer>

#include <deque>
#include <variant>

namespace halvern {

namespace {
const QString &channelName = channels::signalingClient;

// The GUI thread's share of one event-loop turn for frames and their messages.
constexpr std::chrono::milliseconds turnShare{8};
// Frames wait undecoded while this many messages wait for delivery, so a
// flood cannot starve delivery.
constexpr std::size_t outboxHigh = 64;
// Longer text frames are decoded on a worker thread: a large history or
// presence frame takes tens of milliseconds to decode.
constexpr qsizetype decodeInPlaceUpTo = 4096;
// Frames waiting undecoded hold at most about this many bytes of text before
// the channel stops reading; it reads again below half of it. Room for one
// frame of the largest size (17 MiB of UTF-8, twice that as UTF-16) and more.
constexpr qsizetype undecodedHigh = 48 * 1024 * 1024;

qsizetype bytesOf(const QString &text)
{
    return text.size() * qsizetype(sizeof(QChar));
}

struct DecodedFrame {
    // None when the frame could not be decoded.
    std::optional<SignalingMessage> message;
    qsizetype length = 0;
};

DecodedFrame decodeFrame(const QString &text)
{
    try {
        return {parseServerMessage(text), text.size()};
    } catch (...) {
        return {std::nullopt, text.size()};
    }
}

struct BinaryEvent {};
struct LossEvent {};
using FrameEvent = std::variant<DecodedFrame, BinaryEvent, LossEvent>;
} // namespace

// The client's subscription to one channel's frames, decoded. Events are
// handled in arrival order within the client's share of each turn; while
// paused they wait and are handled on resume. A long frame is decoded on a
// worker once it is next and nothing holds delivery, one at a time; the text
// waiting is bounded, the channel stops reading while it is over the bound.
class FrameSubscription : public QObject {
public:
    using Sink = std::function<void(const FrameEvent &)>;
    using Held = std::function<bool()>;

    // `held` tells when to wait: the messages handed on are not delivered yet.
    FrameSubscription(SignalingChannel &channel, TurnBudget &budget, Held held, Sink sink)
        : m_channel(&channel),
          m_sink(std::move(sink)),
          m_held(std::move(held)),
          m_budget(budget)
    {
        connect(&channel, &SignalingChannel::textFrame, this, [this](const QString &text) {
            m_undecoded += bytesOf(text);
            if (m_undecoded > undecodedHigh && !m_readingPaused) {
                m_readingPaused = true;
                m_channel->setReadingPaused(true);
                log(QLatin1String("reading paused, undecoded=") + QString::number(m_undecoded), channelName);
            }
            push(text);
        });
        connect(&channel, &SignalingChannel::binaryFrame, this, [this] { push(FrameEvent(BinaryEvent{})); });
        connect(&channel, &SignalingChannel::streamError, this, [this] { push(FrameEvent(LossEvent{})); });
        connect(&channel, &SignalingChannel::streamEnded, this, [this] { push(FrameEvent(LossEvent{})); });
    }

    void pause() { m_paused = true; }
    void resume()
    {
        m_paused = false;
        drain();
    }
    // What held the frames back has cleared.
    void release()
    {
        if (!m_pending.empty())
            drainLater();
    }
    // Hands on every event already received, now, whatever the budget and
    // the hold; then no more.
    void finish()
    {
        m_channel->disconnect(this);
        while (!m_cancelled && !m_pending.empty()) {
            Pending event = std::move(m_pending.front());
            m_pending.pop_front();
            if (const auto *text = std::get_if<QString>(&event))
                m_sink(FrameEvent(decodeFrame(*text)));
            else if (auto *decoding = std::get_if<QFuture<DecodedFrame>>(&event))
                m_sink(FrameEvent(decoding->result()));
            else
                m_sink(std::get<FrameEvent>(event));
        }
        cancel();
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
    // A frame waits as text until its turn, then as its decoding when long.
    using Pending = std::variant<QString, QFuture<DecodedFrame>, FrameEvent>;

    void push(Pending event)
    {
        m_pending.push_back(std::move(event));
        if (!m_drainQueued)
            drain();
    }
    void drain()
    {
        while (!m_paused && !m_cancelled && !m_pending.empty() && !m_held()) {
            if (m_budget.spent()) {
                drainLater();
                return;
            }
            Pending &next = m_pending.front();
            if (const auto *text = std::get_if<QString>(&next)) {
                const qsizetype bytes = bytesOf(*text);
                if (text->size() > decodeInPlaceUpTo)
                    next = QtConcurrent::run(computePool(), decodeFrame, *text);
                else
                    next = FrameEvent(decodeFrame(*text));
                taken(bytes);
            }
            if (const auto *decoding = std::get_if<QFuture<DecodedFrame>>(&next)) {
                if (!decoding->isFinished()) {
                    drainWhenDecoded(*decoding);
                    return;
                }
                next = FrameEvent(decoding->result());
            }
            const FrameEvent event = std::get<FrameEvent>(std::move(next));
            m_pending.pop_front();
            m_sink(event);
        }
    }
    // The text of a frame has left the queue.
    void taken(qsizetype bytes)
    {
        m_undecoded -= bytes;
        if (m_readingPaused && m_undecoded <= undecodedHigh / 2) {
            m_readingPaused = false;
            m_channel->setReadingPaused(false);
            log(QStringLiteral("reading resumed"), channelName);
        }
    }
    void drainWhenDecoded(QFuture<DecodedFrame> decoding)
    {
        if (m_awaitingDecode)
            return;
        m_awaitingDecode = true;
        decoding.then(this, [this](const DecodedFrame &) {
            m_awaitingDecode = false;
            drainLater();
        });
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

    SignalingChannel *m_channel;
    Sink m_sink;
    Held m_held;
    TurnBudget &m_budget;
    std::deque<Pending> m_pending;
    qsizetype m_undecoded = 0;
    bool m_readingPaused = false;
    bool m_awaitingDecode = false;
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
      }),
      m_budget(this, turnShare)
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
    if (m_stopped)
        co_return;
    setStatus(ConnectionStatus::connecting);
    const std::shared_ptr<SignalingChannel> channel = m_channelFactory(m_serverUri);
    m_channel = channel;
    const auto held = [this] { return m_outbox.size() >= outboxHigh; };
    m_subscription =
        new FrameSubscription(*channel, m_budget, held, [this, c = channel.get()](const FrameEvent &event) {
            if (const auto *frame = std::get_if<DecodedFrame>(&event))
                handleFrame(frame->message, frame->length);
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
    m_open = true;
    // A link in doubt shows as connecting; sending goes on meanwhile.
    connect(channel.get(), &SignalingChannel::doubtful, this, [this, c = channel.get()](bool doubtful) {
        if (!m_open || m_channel.get() != c)
            return;
        log(doubtful ? QStringLiteral("no answer yet, link in doubt") : QStringLiteral("link answers again"),
            channelName);
        setStatus(doubtful ? ConnectionStatus::connecting : ConnectionStatus::connected);
    });
    setStatus(ConnectionStatus::connected);
}

void SignalingClient::stop()
{
    m_stopped = true;
    if (m_subscription)
        m_subscription->finish();
    m_subscription = nullptr;
    m_channel.reset();
    m_open = false;
    while (!m_outbox.empty()) {
        const Notice notice = std::move(m_outbox.front());
        m_outbox.pop_front();
        if (const auto *message = std::get_if<SignalingMessage>(&notice))
            emit messageReceived(*message);
    }
    log(QStringLiteral("stopped"), channelName);
}

void SignalingClient::handleFrame(const std::optional<SignalingMessage> &decoded, qsizetype length)
{
    if (!decoded) {
        log(QLatin1String("dropped unparsable frame, length=") + QString::number(length), channelName);
        return;
    }
    SignalingMessage message = *decoded;
    if (const auto *welcome = std::get_if<Welcome>(&message); welcome && welcome->secret) {
        // Quitting waits for the identity to be on the disk.
        PendingSaves::instance().track(share(persistAndPublishWelcome(*welcome)));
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
    m_outbox.push_back(std::move(message));
    flushLater();
}

void SignalingClient::setStatus(ConnectionStatus status)
{
    m_status = status;
    m_outbox.push_back(status);
    flushLater();
}

void SignalingClient::flushLater()
{
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    post(this, [this] {
        m_flushQueued = false;
        flush();
    });
}

void SignalingClient::flush()
{
    while (!m_stopped && !m_outbox.empty()) {
        if (m_budget.spent()) {
            flushLater();
            return;
        }
        const Notice notice = std::move(m_outbox.front());
        m_outbox.pop_front();
        if (const auto *status = std::get_if<ConnectionStatus>(&notice))
            emit statusChanged(*status);
        else
            emit messageReceived(std::get<SignalingMessage>(notice));
    }
    if (m_subscription)
        m_subscription->release();
}

void SignalingClient::write(SignalingChannel &channel, const SignalingMessage &message)
{
    channel.add(encodeMessage(message));
}

void SignalingClient::send(const SignalingMessage &message)
{
    if (!m_channel)
        log(QLatin1String("send dropped, not connected, type=") + typeOf(message), channelName);
    else if (m_open)
        write(*m_channel, message);
    else
        log(QLatin1String("send dropped, handshake not complete, type=") + typeOf(message), channelName);
}

void SignalingClient::scheduleReconnect(const SignalingChannel *channel)
{
    if (m_stopped || !m_channel || channel != m_channel.get())
        return;
    if (m_subscription)
        m_subscription->cancel();
    m_subscription = nullptr;
    m_channel.reset();
    m_open = false;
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
