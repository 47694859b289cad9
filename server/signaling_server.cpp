/*
 * Accepts WebSocket clients and routes their messages between the identity, chat and call logic on
 * the thread that owns this object. A Listener moved to the first host's thread takes each socket.
 * accept() picks a host, and admission against connection limits runs back on this object's thread
 * before the host adopts the socket; a listed balancer's socket first has its proxy header read.
 * The host then reports opened, textFrame, proven, closed and related signals, which create
 * Sessions, feed receive() and end them through signOut(). With a broker, a Cluster relays
 * sign-ins, calls and chat between nodes through the callbacks set in the constructor.
 */
#include "signaling_server.h"

#include "client_messages.h"
#include "core/errors.h"
#include "core/log.h"
#include "socket_tuning.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <functional>
#include <memory>
#include <utility>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
// Pruning runs once a minute, or after 50 ms while the last slice reported more to do.
constexpr int pruneIntervalMs = 60'000;
constexpr int pruneAgainMs = 50;
// Memory is released one second after the last sign-out, since each sign-out restarts the
// single-shot timer.
constexpr int releaseMemoryAfterMs = 1000;
constexpr int pulseIntervalMs = 250;

// Hands every accepted socket on as it is, untouched.
class Listener : public QTcpServer {
public:
    explicit Listener(std::function<void(qintptr)> take) : m_take(std::move(take)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_take(descriptor); }

private:
    std::function<void(qintptr)> m_take;
};

// Merges several lambdas into one visitor for std::visit in dispatch(). With no deduction guide,
// Overloaded{...} relies on C++20 aggregate deduction.
template<class... F>
struct Overloaded : F... {
    using F::operator()...;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ArgumentError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// Reads the PEM chain and key. The key is tried as RSA, then EC, then DSA, keeping the first that
// parses; with no passphrase given, an encrypted key parses as none of them.
QSslConfiguration tlsConfiguration(const ServerSettings &settings)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(settings.tlsCertPath), QSsl::Pem);
    if (chain.isEmpty())
        throw ArgumentError(QStringLiteral("no PEM certificate in %1").arg(settings.tlsCertPath));
    const QByteArray keyData = readFile(settings.tlsKeyPath);
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(keyData, algorithm, QSsl::Pem);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw ArgumentError(QStringLiteral("no unencrypted PEM private key in %1").arg(settings.tlsKeyPath));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // VerifyNone on the server side requests no certificate from clients.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

bool useTls(const ServerSettings &settings)
{
    return !settings.tlsCertPath.isEmpty();
}

} // namespace

SignalingServer::SignalingServer(ServerSettings settings, ServerStore &store, Broker *broker, QObject *parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_store(store),
      m_limits(m_settings),
      m_listener(std::make_unique<Listener>([this](qintptr descriptor) { accept(descriptor); })),
      m_identities(store),
      m_calls(m_online, broker ? broker->calls() : m_callBook),
      m_chat(m_online, store, m_limits, m_io, m_settings),
      m_io(m_settings)
{
    for (ConnectionHost *host : m_io.hosts())
        listenTo(host);
    // accept() is therefore called on that host's thread, not on this object's.
    m_listener->moveToThread(m_io.hosts().front()->thread());
    connect(&m_pulseTimer, &QTimer::timeout, this, [this] { m_io.pulse().beat(); });
    m_pulseTimer.start(pulseIntervalMs);
    // When the broker also offers shared allowances, rate limits are drawn across the cluster
    // instead of on this node alone.
    if (auto *shared = dynamic_cast<SharedAllowances *>(broker))
        m_limits.share(shared);
    if (broker) {
        m_cluster = std::make_unique<Cluster>(*broker, m_online, m_settings.heartbeatTtl);
        // When another node takes this identifier, the local session is replaced just as if it had
        // signed in again here.
        m_cluster->replaced = [this](const QString &id) {
            if (Session *previous = m_online.session(id))
                replace(id, previous);
        };
        m_cluster->fenced = [this](const QString &id) {
            if (Session *stale = m_online.session(id)) {
                log(QStringLiteral("id=") + id + QStringLiteral(" lost its claim while this node was cut off, closing ")
                        + stale->peer(),
                    channel);
                release(id, stale);
                stale->close(QStringLiteral("fenced"));
            }
        };
        m_cluster->abandoned = [this](const QString &id) { m_calls.leave(id); };
        m_cluster->callArrived = [this](const QString &to, const QString &text) { m_calls.arrived(to, text); };
        m_cluster->reclaimed = [this] { m_calls.restore(); };
        m_cluster->callMissed = [this](const QString &to, const QString &callId) { m_calls.missed(to, callId); };
        m_cluster->busyChanged = [this](const QString &id, bool busy) { m_online.setBusy(id, busy); };
        m_cluster->lobbyArrived = [this](const ChatEntry &entry) { m_chat.lobbyArrived(entry); };
        m_cluster->lobbyMissed = [this](const QString &since) { m_chat.lobbySince(since); };
        m_cluster->directArrived = [this](qint64 place, const ChatEntry &entry) { m_chat.directArrived(place, entry); };
        m_cluster->receiptArrived = [this](const QString &to, qint64 place, const QString &msgId) {
            m_chat.receiptArrived(to, place, msgId);
        };
        m_chat.setCluster(m_cluster.get());
        m_calls.setCluster(m_cluster.get());
        // Between nodes a message may be lost: nothing depends on it arriving.
        connect(&m_resendTimer, &QTimer::timeout, this, [this] {
            try {
                m_chat.resend();
            } catch (const StoreError &error) {
                log(QStringLiteral("database failure: ") + QString::fromStdString(error.what()), channel);
            }
        });
    }
    connect(&m_pruneTimer, &QTimer::timeout, this, &SignalingServer::prune);
    m_releaseTimer.setSingleShot(true);
    connect(&m_releaseTimer, &QTimer::timeout, this, &releaseFreeMemory);
}

SignalingServer::~SignalingServer()
{
    // Whoever waits for this turn's commit hears of it while all is still here.
    m_store.commit();
    // Closed and gone on its own thread, before the threads stop.
    QMetaObject::invokeMethod(
        m_io.hosts().front(), [listener = m_listener.release()] { delete listener; }, Qt::BlockingQueuedConnection);
    if (m_cluster)
        m_cluster->stop();
    // Connections and sessions go without telling anyone.
    for (ConnectionHost *host : m_io.hosts())
        host->disconnect(this);
    for (Session *session : findChildren<Session *>(Qt::FindDirectChildrenOnly))
        session->disconnect(this);
}

void SignalingServer::listen()
{
    // TLS settings are posted to every host before the listener starts, so each host applies them
    // ahead of any adopt posted to it afterwards.
    if (useTls(m_settings)) {
        const QSslConfiguration configuration = tlsConfiguration(m_settings);
        for (ConnectionHost *host : m_io.hosts())
            host->post([host, configuration] { host->setTls(configuration); });
    }
    QString failure;
    // listen() runs on the listener's thread while this one waits, so `failure` and the bound
    // address are set when the call returns. A null `failure` means success.
    QMetaObject::invokeMethod(
        m_listener.get(),
        [&] {
            if (!m_listener->listen(m_settings.address, m_settings.port))
                failure = m_listener->errorString();
            // Read back so url() reports the port actually bound, e.g. the one the system chose
            // for port 0.
            m_listenAddress = m_listener->serverAddress();
            m_listenPort = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!failure.isNull())
        throw ArgumentError(QStringLiteral("cannot listen on %1:%2: %3")
                                .arg(m_settings.address.toString())
                                .arg(m_settings.port)
                                .arg(failure));
    log(QStringLiteral("listening on ") + url().toString(), channel);
    if (m_cluster) {
        m_cluster->start();
        m_resendTimer.start(m_settings.resendAfter);
    }
    // The first prune also arms the prune timer, and every later prune re-arms it.
    prune();
}

void SignalingServer::prune()
{
    // A backlog of expired records goes a slice at a time, between clients' frames.
    bool more = false;
    try {
        more = m_chat.prune();
        // The call comes before the ||, so identities are pruned even when chat pruning already
        // reported more.
        more = m_identities.prune(m_settings.identityDays) || more;
    } catch (const StoreError &error) {
        log(QStringLiteral("database failure: ") + QString::fromStdString(error.what()), channel);
    }
    // Re-armed even after a database failure, so pruning is tried again later.
    m_pruneTimer.start(more ? pruneAgainMs : pruneIntervalMs);
}

QUrl SignalingServer::url() const
{
    QUrl url;
    url.setScheme(useTls(m_settings) ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(m_listenAddress.toString());
    url.setPort(m_listenPort);
    url.setPath(QStringLiteral("/"));
    return url;
}

void SignalingServer::listenTo(ConnectionHost *host)
{
    // Queued: the host reports from its own thread.
    connect(host, &ConnectionHost::opened, this,
            [this, host](quint64 key, const QHostAddress &address, quint16 port) { open(host, key, address, port); });
    connect(host, &ConnectionHost::textFrame, this, [this](quint64 key, const QString &text) {
        Session *session = m_sessions.value(key);
        // Frames that crossed our close on their way are ignored.
        if (session && !session->isClosing())
            receive(session, text);
    });
    // Deliveries reported back after a probe. A confirm() failure is only logged, since no client
    // request waits on its answer.
    connect(host, &ConnectionHost::proven, this, [this](quint64 key, const Deliveries &deliveries) {
        Session *session = m_sessions.value(key);
        if (!session)
            return;
        try {
            m_chat.confirm(session, deliveries);
        } catch (const StoreError &error) {
            log(QStringLiteral("database failure: ") + QString::fromStdString(error.what()), channel);
        }
    });
    connect(host, &ConnectionHost::closeWanted, this, [this](quint64 key, const QString &reason) {
        if (Session *session = m_sessions.value(key))
            session->close(reason);
    });
    connect(host, &ConnectionHost::proxied, this,
            [this, host](qintptr descriptor, quint64 key, const QHostAddress &client, quint16 clientPort) {
                // A balancer's connection is admitted against the client address from its proxy
                // header, not the balancer's own.
                if (admit(descriptor, client))
                    host->post([host, descriptor, key, client, clientPort] {
                        host->adopt(descriptor, key, client, clientPort);
                    });
            });
    connect(host, &ConnectionHost::closed, this, &SignalingServer::end);
    connect(host, &ConnectionHost::ended, this,
            [this](const QHostAddress &address) { m_limits.connectionEnded(address); });
    connect(host, &ConnectionHost::logged, this, [](const QString &line) { log(line, channel); });
}

void SignalingServer::accept(qintptr descriptor)
{
    // Runs on the listener's thread, where the key is taken. Admission is queued to this object's
    // thread, where the limits are kept, and only an admitted descriptor is posted to the host.
    const QHostAddress address = peerAddressOf(descriptor);
    ConnectionHost *host = m_io.next();
    const quint64 key = ++m_lastKey;
    // A balancer's connection counts for the client it speaks for, once it said which.
    if (m_settings.proxyFrom.contains(address)) {
        host->post([host, descriptor, key] { host->readProxyHeader(descriptor, key); });
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, host, descriptor, key, address] {
            if (admit(descriptor, address))
                host->post([host, descriptor, key] { host->adopt(descriptor, key); });
        },
        Qt::QueuedConnection);
}

bool SignalingServer::admit(qintptr descriptor, const QHostAddress &address)
{
    if (m_limits.admitConnection(address))
        return true;
    log(QStringLiteral("too many connections, refusing ") + address.toString(), channel);
    // A refused descriptor is wrapped in a socket here only to be aborted; false tells the caller
    // not to hand it to a host.
    QTcpSocket refused;
    refused.setSocketDescriptor(descriptor);
    resetOnClose(descriptor);
    refused.abort();
    return false;
}

void SignalingServer::open(ConnectionHost *host, quint64 key, const QHostAddress &address, quint16 port)
{
    // The session is a child of this object, so the destructor can find and disconnect it.
    auto *session = new Session(host, key, address, port, m_settings, this);
    m_sessions.insert(key, session);
    // Answers that wait for this turn's commit are sent before the close frame.
    connect(session, &Session::closing, this, [this] { m_store.commit(); });
    log(QStringLiteral("connection from ") + session->peer(), channel);
}

void SignalingServer::end(quint64 key)
{
    // A key whose session already ended is ignored. The session is marked closed before signOut(),
    // so nothing more is sent to it, and the host is then told to drop the key.
    Session *session = m_sessions.take(key);
    if (!session)
        return;
    session->setClosed();
    signOut(session);
    ConnectionHost *host = session->host();
    host->post([host, key] { host->release(key); });
}

void SignalingServer::receive(Session *session, const QString &text)
{
    const std::optional<QString> id = session->id();
    SignalingMessage message;
    try {
        message = parseClientMessage(text);
    } catch (const FormatError &error) {
        log(QStringLiteral("bad message from ") + id.value_or(session->peer()), channel);
        session->sendError(QStringLiteral("bad_message"), error.message());
        return;
    }
    try {
        // A second hello, or one while a new identity is pending, is refused; any other message
        // needs a signed-in id.
        if (const auto *hello = std::get_if<Hello>(&message)) {
            if (id || session->isSigningIn())
                session->sendError(QStringLiteral("bad_message"), QStringLiteral("Already signed in."));
            else
                signIn(session, *hello);
        } else if (!id) {
            session->sendError(QStringLiteral("not_signed_in"), QStringLiteral("Send hello first."));
        } else {
            dispatch(session, *id, message, text);
        }
    } catch (const StoreError &error) {
        log(QStringLiteral("database failure: ") + QString::fromStdString(error.what()), channel);
        session->sendError(QStringLiteral("server_error"),
                           QStringLiteral("The server could not store this; please try again."));
    } catch (const BrokerError &error) {
        log(QStringLiteral("broker failure: ") + QString::fromStdString(error.what()), channel);
        session->sendError(QStringLiteral("server_error"),
                           QStringLiteral("The server could not reach its other nodes; please try again."));
    }
}

void SignalingServer::signIn(Session *session, const Hello &hello)
{
    std::optional<Welcome> known = m_identities.recognise(hello);
    // Sign-ins are counted per address and, for a recognised hello, per identifier. An
    // unrecognised hello also draws on the per-address new-identity allowance. Either refusal
    // sends an error and closes the session.
    if (!m_limits.takeSignIn(session->address(), known ? known->id : QString())) {
        log(QStringLiteral("too many sign-ins, refusing ") + session->peer(), channel);
        session->sendError(QStringLiteral("rate_limited"), QStringLiteral("Too many sign-ins; try again later."));
        session->close(QStringLiteral("too many sign-ins"));
        return;
    }
    if (!known && !m_limits.takeNewIdentity(session->address())) {
        log(QStringLiteral("too many new identities, refusing ") + session->peer(), channel);
        session->sendError(QStringLiteral("rate_limited"),
                           QStringLiteral("Too many new identities from your address; try again later."));
        session->close(QStringLiteral("too many new identities"));
        return;
    }
    if (known) {
        welcome(session, *known);
        return;
    }
    // Marks the session so that a second hello is refused while the new identity waits.
    session->setSigningIn();
    // A new identity is told only once it is safely stored.
    m_store.afterCommit([this, session = QPointer<Session>(session), issued = m_identities.issue()](bool stored) {
        if (!session || session->isClosing())
            return;
        if (!stored) {
            session->sendError(QStringLiteral("server_error"),
                               QStringLiteral("The server could not store this; please try again."));
            session->close(QStringLiteral("not stored"));
            return;
        }
        welcome(session, issued);
    });
}

void SignalingServer::welcome(Session *session, const Welcome &granted)
{
    const QString &id = granted.id;
    // A session already holding this id on this node is replaced before the new one joins.
    if (Session *previous = m_online.session(id))
        replace(id, previous);
    if (m_cluster)
        m_cluster->signedIn(id);
    session->setSignedIn(id);
    // Welcome goes first, then the presence snapshot that includes this session, then the backlog,
    // in that order on the wire.
    session->send(granted);
    m_online.join(id, session);
    session->send(Presence{m_online.snapshot()});
    m_chat.sendBacklog(id);
    log(QStringLiteral("signed in id=") + id + (granted.secret ? QStringLiteral(" (new)") : QString())
            + QStringLiteral(" from ") + session->peer() + QStringLiteral(", online=")
            + QString::number(m_online.ids().size()),
        channel);
}

void SignalingServer::replace(const QString &id, Session *previous)
{
    log(QStringLiteral("id=") + id + QStringLiteral(" signed in again, replacing ") + previous->peer(), channel);
    // The error is queued before close(), so it reaches the old client ahead of the close frame.
    previous->sendError(QStringLiteral("replaced"), QStringLiteral("You signed in from another place."));
    release(id, previous);
    previous->close(QStringLiteral("replaced"));
}

void SignalingServer::dispatch(Session *session, const QString &id, const SignalingMessage &message,
                               const QString &text)
{
    // A node that was cut off acts for no session before it knows it is
    // still the session's own; one that is not is being closed.
    if (m_cluster && !m_cluster->owns(id))
        return;
    // Hello never arrives here, since receive() handles it first. Any other type without a case
    // falls to the generic lambda.
    std::visit(Overloaded{
                   [&](const Call &m) { m_calls.call(id, m); },
                   [&](const Accept &m) { m_calls.accept(id, m); },
                   [&](const Reject &m) { m_calls.reject(id, m); },
                   [&](const Hangup &) { m_calls.hangup(id); },
                   [&](const Offer &m) { m_calls.relay(id, typeOf(m), text); },
                   [&](const Answer &m) { m_calls.relay(id, typeOf(m), text); },
                   [&](const Ice &m) { m_calls.relay(id, typeOf(m), text); },
                   [&](const ChatSend &m) { m_chat.send(id, m); },
                   [&](const auto &) {
                       session->sendError(QStringLiteral("bad_message"), QStringLiteral("unknown message type"));
                   },
               },
               message);
}

void SignalingServer::release(const QString &id, Session *session)
{
    // Cleared first, so the session counts as signed out even though its connection may stay open
    // a while.
    session->clearId();
    m_chat.leave(id);
    // A session whose claim was taken elsewhere leaves its call to the node
    // that took it.
    if (!m_cluster || m_cluster->owns(id))
        m_calls.leave(id);
    m_online.leave(id, session);
    if (m_cluster)
        m_cluster->signedOut(id);
}

void SignalingServer::signOut(Session *session)
{
    if (const std::optional<QString> id = session->id()) {
        release(*id, session);
        log(QStringLiteral("signed out id=") + *id, channel);
    } else {
        log(QStringLiteral("connection closed ") + session->peer(), channel);
    }
    // deleteLater() defers deletion until control returns to the event loop. Callbacks holding a
    // QPointer to the session then see null.
    session->deleteLater();
    m_releaseTimer.start(releaseMemoryAfterMs);
}

} // namespace halvern
