/*
 * Runs one call's WebRTC side: capturing media, creating the peer connection, exchanging offer,
 * answer and ICE candidates, preparing the video renderers, polling stats and tearing it all down.
 * The public entry points start, prepare, stop and handleMessage put coroutine work on one serial
 * queue, so each step finishes before the next begins, and each step is stamped with the
 * generation current when it was called. stop raises that generation, so work queued or waiting
 * before it sees isStale and releases whatever it had created. A single-shot set-up timer and a
 * once-per-generation failure flag turn the first timeout or set-up failure into onSetupFailed.
 * Failures after the call has connected go to onConnectionFailed, and lesser problems only set the
 * media error.
 */
#include "call/call_controller.h"

#include "call/setup_timeline.h"

#include "call/sdp_codecs.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/log_channels.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QTimer>

namespace halvern {

namespace {
const QString &channel = channels::callController;

// Valid only inside a catch handler, where std::current_exception holds the exception being
// handled.
QString currentError()
{
    return errorText(std::current_exception());
}

} // namespace

QString toString(SetupFailure failure)
{
    // Each enumerator gets its own text. notConnected breaks out to the final return, which also
    // covers a value outside the enum.
    switch (failure) {
    case SetupFailure::microphone:
        return QStringLiteral("SetupFailure.microphone");
    case SetupFailure::negotiation:
        return QStringLiteral("SetupFailure.negotiation");
    case SetupFailure::notConnected:
        break;
    }
    return QStringLiteral("SetupFailure.notConnected");
}

CallController::CallController(WebRtcApi &api, QList<IceServer> iceServers, Send send,
                               std::chrono::milliseconds statsInterval, std::chrono::milliseconds rendererReleaseDelay)
    : m_api(api),
      m_iceServers(std::move(iceServers)),
      m_send(std::move(send)),
      m_statsInterval(statsInterval),
      m_rendererReleaseDelay(rendererReleaseDelay),
      m_setupTimer(new QTimer(this))
{
    // The lambda reads m_setupGeneration when the timer fires, so the timeout fails the set-up
    // that start most recently timed.
    m_setupTimer->setSingleShot(true);
    connect(m_setupTimer, &QTimer::timeout, this, [this] {
        failSetup(m_setupGeneration, SetupFailure::notConnected,
                  QStringLiteral("The connection was not established in time."));
    });
}

CallController::~CallController() = default;

QFuture<void> CallController::serialize(std::function<QCoro::Task<>()> operation)
{
    // Each operation starts only after the previous one has completed, so awaits from different
    // calls never interleave.
    return m_queue.enqueue(std::move(operation));
}

QFuture<void> CallController::start(bool isCaller)
{
    // The generation is captured now, not when the queue runs the work, so a stop issued in
    // between marks this start as stale.
    const int generation = m_generation;
    // The set-up is timed from the accept, which is now, not from when the
    // queue reaches it (nor from a preparation while it rang).
    if (m_setupGeneration != generation) {
        // Only the first start of a generation resets the flags and starts the timer. A repeated
        // start in the same generation keeps the running deadline and any failure already
        // reported.
        m_setupGeneration = generation;
        m_setupFailed = false;
        m_wasConnected = false;
        m_setupTimer->start(m_setupTimeout);
    }
    return serialize([this, generation, isCaller] { return startQueued(generation, isCaller); });
}

QFuture<void> CallController::prepare()
{
    const int generation = m_generation;
    return serialize([this, generation] { return prepareQueued(generation); });
}

QFuture<void> CallController::stop()
{
    // This is done at once rather than queued, so work already waiting in the queue, or suspended
    // mid-await, finds its generation stale at its next check.
    ++m_generation;
    m_setupTimer->stop();
    return serialize([this] { return stopQueued(); });
}

QFuture<void> CallController::handleMessage(const SignalingMessage &message)
{
    // Other message kinds are not handled here. They get an already completed future and never
    // enter the queue.
    if (!std::holds_alternative<Offer>(message) && !std::holds_alternative<Answer>(message)
        && !std::holds_alternative<Ice>(message))
        return completed();
    const int generation = m_generation;
    return serialize([this, generation, message] { return dispatchGuarded(generation, message); });
}

QCoro::Task<> CallController::prepareQueued(int generation)
{
    // A connection that already exists, whether from an earlier prepare or a running call, is kept
    // and not prepared again.
    if (m_peerConnection || isStale(generation))
        co_return;
    co_await setUp(generation, QStringLiteral("role=caller"));
    // m_prepared records that the connection came from prepare. startQueued accepts such a
    // connection exactly once.
    m_prepared = m_peerConnection != nullptr;
    notify();
}

QCoro::Task<> CallController::startQueued(int generation, bool isCaller)
{
    const QString role = isCaller ? QStringLiteral("role=caller") : QStringLiteral("role=callee");
    // std::exchange clears m_prepared as it tests it. A prepared connection is therefore reused by
    // one start, and any later start while that connection exists is ignored.
    if (m_peerConnection && !std::exchange(m_prepared, false)) {
        log(QStringLiteral("start ignored, already active"), channel);
        co_return;
    }
    if (m_peerConnection) {
        m_role = role;
    } else {
        co_await setUp(generation, role);
        // A failed set-up leaves m_peerConnection null and has already been reported, so no offer
        // is sent.
        if (!m_peerConnection)
            co_return;
    }
    if (isCaller)
        co_await sendOffer(generation, m_peerConnection);
    notify();
}

QCoro::Task<> CallController::setUp(int generation, QString role)
{
    // Resetting these state fields and notifying first lets listeners see a fresh call before
    // capture begins.
    m_mediaError.reset();
    m_cameraFailure.reset();
    m_remoteStream.reset();
    m_peerConnectionState = PeerConnectionState::newConnection;
    m_role = std::move(role);
    notify();

    std::shared_ptr<LocalMediaStream> stream;
    std::exception_ptr cameraError;
    // The exception is saved and handled after the try block because co_await is not allowed
    // inside a catch handler. The same pattern is used throughout this file.
    try {
        stream = co_await m_api.getUserMedia(true);
    } catch (...) {
        cameraError = std::current_exception();
    }
    // If capture with the camera fails, the reason is kept for the UI and capture is retried with
    // audio only. A call without a microphone fails the set-up.
    if (cameraError) {
        m_cameraFailure = cameraFailureReasonFrom(cameraError);
        log(QLatin1String("camera capture failed, retrying audio only: ") + errorText(cameraError), channel);
        std::optional<QString> microphoneError;
        try {
            stream = co_await m_api.getUserMedia(false);
        } catch (...) {
            microphoneError = currentError();
        }
        if (microphoneError) {
            failSetup(generation, SetupFailure::microphone,
                      QLatin1String("Microphone unavailable: ") + *microphoneError);
            co_return;
        }
    }
    logSetupStep(QStringLiteral("capture-ready"), m_role);
    co_await continueSetUp(generation, std::move(stream));
}

QCoro::Task<> CallController::continueSetUp(int generation, std::shared_ptr<LocalMediaStream> stream)
{
    // The call may have ended while capture was awaited, so the stream, which nothing else holds,
    // is disposed here.
    if (isStale(generation)) {
        log(QStringLiteral("start abandoned after mic capture, call already ended"), channel);
        co_await disposeStreamGuarded(stream);
        co_return;
    }

    Connection connection;
    std::optional<QString> failure;
    try {
        connection = co_await m_api.createPeerConnection(m_iceServers);
    } catch (...) {
        failure = currentError();
    }
    if (failure) {
        co_await disposeStreamGuarded(stream);
        failSetup(generation, SetupFailure::negotiation,
                  QLatin1String("Could not create the peer connection: ") + *failure);
        co_return;
    }
    if (isStale(generation)) {
        log(QStringLiteral("start abandoned after peer connection creation, call already ended"), channel);
        co_await disposeStreamGuarded(stream);
        co_await closeConnectionGuarded(connection);
        co_return;
    }

    logSetupStep(QStringLiteral("connection-ready"), m_role);
    // The callbacks are wired before the local media is attached, so candidates and state changes
    // raised from that point on are caught. The state callback carries the generation, so reports
    // from an ended call are ignored.
    connection->onIceCandidate = [this](const IceCandidate &candidate) { handleLocalIceCandidate(candidate); };
    connection->onConnectionState = [this, generation](PeerConnectionState state) {
        handleConnectionStateChanged(generation, state);
    };
    connection->onRemoteStream = [this](std::shared_ptr<RemoteMediaStream> remote) {
        handleRemoteStream(std::move(remote));
    };
    // The stale paths below clear the callbacks before closing the connection, so its closing
    // events cannot reach this controller.
    const auto emptyCallbacks = [connection] {
        connection->onIceCandidate = nullptr;
        connection->onConnectionState = nullptr;
        connection->onRemoteStream = nullptr;
    };

    failure.reset();
    try {
        co_await connection->addLocalMedia(stream);
    } catch (...) {
        failure = currentError();
    }
    if (failure)
        failSetup(generation, SetupFailure::microphone, QLatin1String("Could not attach the microphone: ") + *failure);
    // This check follows the attach failure, so a stop that came in during the attach still
    // releases the connection and the stream.
    if (isStale(generation)) {
        log(QStringLiteral("start abandoned after attaching local media, call already ended"), channel);
        emptyCallbacks();
        co_await closeConnectionGuarded(connection);
        co_await disposeStreamGuarded(stream);
        co_return;
    }

    stream->setAudioMuted(m_isMuted);
    stream->setVideoEnabled(m_isCameraEnabled);

    std::shared_ptr<VideoRenderer> localRenderer;
    std::shared_ptr<VideoRenderer> remoteRenderer;
    failure.reset();
    try {
        localRenderer = m_api.createVideoRenderer();
        remoteRenderer = m_api.createVideoRenderer();
        co_await localRenderer->initialize();
        co_await remoteRenderer->initialize();
        localRenderer->setStream(stream);
    } catch (...) {
        failure = currentError();
    }
    // A renderer problem costs only the preview and is not a set-up failure. Either renderer may
    // be null here, which is why the stale path below checks each one.
    if (failure)
        setMediaError(QLatin1String("Could not start the video preview: ") + *failure);
    if (isStale(generation)) {
        log(QStringLiteral("start abandoned after renderer initialization, call already ended"), channel);
        emptyCallbacks();
        if (localRenderer)
            co_await disposeRendererGuarded(localRenderer);
        if (remoteRenderer)
            co_await disposeRendererGuarded(remoteRenderer);
        co_await closeConnectionGuarded(connection);
        co_await disposeStreamGuarded(stream);
        co_return;
    }

    // Members are filled only after every stale check has passed, so stopQueued and pollStats
    // never see a half-built call.
    m_peerConnection = connection;
    m_localStream = stream;
    m_localRenderer = localRenderer;
    m_remoteRenderer = remoteRenderer;
    startStatsTimer();
}

QCoro::Task<> CallController::sendOffer(int generation, Connection connection)
{
    std::optional<QString> failure;
    try {
        const SessionDescription offer = co_await connection->createOffer();
        logSetupStep(QStringLiteral("offer-created"), m_role);
        co_await connection->setLocalDescription(offer);
        // setLocalDescription may resolve after the call has ended, and an offer for a dead call
        // would reach the peer, so it is suppressed.
        if (isStale(generation)) {
            log(QStringLiteral("offer suppressed, call already ended"), channel);
            co_return;
        }
        m_send(Offer{offer.sdp});
        logSetupStep(QStringLiteral("offer-sent"), m_role);
    } catch (...) {
        failure = currentError();
    }
    if (failure)
        failSetup(generation, SetupFailure::negotiation, QLatin1String("Could not create the offer: ") + *failure);
}

QCoro::Task<> CallController::dispatchGuarded(int generation, SignalingMessage message)
{
    // A message queued before a stop, or one arriving with no connection, is dropped with its type
    // logged.
    if (isStale(generation)) {
        log(QLatin1String("dropped relay message, call already ended, type=") + typeOf(message), channel);
        co_return;
    }
    if (!m_peerConnection) {
        log(QLatin1String("dropped relay message, no active call, type=") + typeOf(message), channel);
        co_return;
    }
    co_await dispatch(generation, m_peerConnection, std::move(message));
}

// Only Offer, Answer and Ice are queued.
QCoro::Task<> CallController::dispatch(int generation, Connection connection, const SignalingMessage &message)
{
    // This is a plain function that returns the handler's task. The handlers take their arguments
    // by value, so the coroutine frame holds its own copies and the message reference does not
    // need to outlive this call.
    if (std::holds_alternative<Offer>(message))
        return handleOffer(generation, std::move(connection), std::get<Offer>(message));
    if (std::holds_alternative<Answer>(message))
        return handleAnswer(generation, std::move(connection), std::get<Answer>(message));
    return handleIce(std::move(connection), std::get<Ice>(message));
}

QCoro::Task<> CallController::handleOffer(int generation, Connection connection, Offer offer)
{
    // An engaged m_pendingCandidates means no remote description has been applied yet. Once one
    // has been applied, a second offer is refused, so renegotiation is not supported.
    if (!m_pendingCandidates) {
        log(QStringLiteral("dropped renegotiation offer"), channel);
        co_return;
    }
    // Named, not a temporary: g++ 12 destroys aggregate temporaries of a
    // co_await expression twice.
    const SessionDescription remote{offer.sdp, QStringLiteral("offer")};
    if (!co_await applyRemoteDescription(generation, connection, remote))
        co_return;
    logSetupStep(QStringLiteral("offer-applied"), m_role);
    // Undecodable video only sets a media error. The answer is still created and the call
    // continues with audio.
    reportUndecodableVideo(offer.sdp);
    std::optional<QString> failure;
    try {
        const SessionDescription answer = co_await connection->createAnswer();
        co_await connection->setLocalDescription(answer);
        m_send(Answer{answer.sdp});
        logSetupStep(QStringLiteral("answer-sent"), m_role);
    } catch (...) {
        failure = currentError();
    }
    if (failure)
        failSetup(generation, SetupFailure::negotiation, QLatin1String("Could not create the answer: ") + *failure);
}

QCoro::Task<> CallController::handleAnswer(int generation, Connection connection, Answer answer)
{
    if (!m_pendingCandidates) {
        log(QStringLiteral("dropped extra answer"), channel);
        co_return;
    }
    const SessionDescription remote{answer.sdp, QStringLiteral("answer")};
    if (co_await applyRemoteDescription(generation, connection, remote))
        logSetupStep(QStringLiteral("answer-applied"), m_role);
}

// Applies the peer's description, then the candidates buffered before it.
// A failure becomes the media error and keeps the buffer.
QCoro::Task<bool> CallController::applyRemoteDescription(int generation, Connection connection,
                                                         SessionDescription remote)
{
    std::optional<QString> failure;
    try {
        co_await connection->setRemoteDescription(remote);
    } catch (...) {
        failure = currentError();
    }
    // On failure m_pendingCandidates stays engaged, so buffered candidates are kept and later
    // candidates are still buffered.
    if (failure) {
        failSetup(generation, SetupFailure::negotiation,
                  QLatin1String("Could not apply the remote description: ") + *failure);
        co_return false;
    }
    co_await applyBuffered(connection);
    co_return true;
}

// The remote description is in place: candidates buffered so far go in, in order.
QCoro::Task<> CallController::applyBuffered(Connection connection)
{
    // The buffer is taken and disengaged before the awaits, so from here on handleIce applies
    // candidates directly and offers or answers that follow are dropped. For example, candidates A
    // then B arriving before the answer are applied as A, then B.
    const QList<IceCandidate> buffered = m_pendingCandidates.value_or(QList<IceCandidate>());
    m_pendingCandidates.reset();
    for (const IceCandidate &candidate : buffered)
        co_await applyCandidate(connection, candidate);
}

QCoro::Task<> CallController::handleIce(Connection connection, Ice ice)
{
    const IceCandidate candidate{ice.candidate, ice.sdpMid, ice.sdpMLineIndex};
    // Candidates that arrive before the remote description would be rejected by the connection, so
    // they are held until applyBuffered runs.
    if (m_pendingCandidates) {
        m_pendingCandidates->append(candidate);
        co_return;
    }
    co_await applyCandidate(connection, candidate);
}

QCoro::Task<> CallController::applyCandidate(Connection connection, IceCandidate candidate)
{
    std::optional<QString> failure;
    try {
        co_await connection->addIceCandidate(candidate);
    } catch (...) {
        failure = currentError();
    }
    // A single bad candidate is not fatal, because others may still connect. It only sets the
    // media error.
    if (failure)
        setMediaError(QLatin1String("Could not apply the remote ICE candidate: ") + *failure);
}

void CallController::handleLocalIceCandidate(const IceCandidate &candidate)
{
    // An empty candidate string is not forwarded to the peer.
    if (candidate.candidate.isEmpty())
        return;
    log(QLatin1String("local ICE candidate, type=")
            + iceCandidateTypeFrom(candidate.candidate).value_or(QStringLiteral("unknown")),
        channel);
    m_send(Ice{candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex});
}

void CallController::handleRemoteStream(std::shared_ptr<RemoteMediaStream> stream)
{
    m_remoteStream = std::move(stream);
    if (m_remoteRenderer)
        m_remoteRenderer->setStream(m_remoteStream);
    notify();
}

void CallController::handleConnectionStateChanged(int generation, PeerConnectionState state)
{
    // The state callback of a connection from an older generation can still fire. Those reports
    // must not change the current call's state.
    if (isStale(generation)) {
        log(QLatin1String("ignored connection state from an ended call, state=") + nameOf(state), channel);
        return;
    }
    m_peerConnectionState = state;
    if (state == PeerConnectionState::connected) {
        // m_wasConnected makes the "connected" step log once per set-up, even if the state returns
        // to connected after a disconnect.
        if (!m_wasConnected)
            logSetupStep(QStringLiteral("connected"), m_role);
        m_wasConnected = true;
        m_setupTimer->stop();
    }
    // Listeners are notified before any failure is reported, so they see the failed or closed
    // state first.
    notify();
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed)
        return;
    // Losing the connection before it was ever established counts as a set-up failure. Losing it
    // after it was established goes to onConnectionFailed instead.
    if (!m_wasConnected)
        failSetup(generation, SetupFailure::notConnected, QStringLiteral("The connection could not be established."));
    else if (onConnectionFailed)
        onConnectionFailed();
}

void CallController::startStatsTimer()
{
    // Each call gets its own timer, parented to this controller. stopQueued deletes it.
    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(m_statsInterval);
    connect(m_statsTimer, &QTimer::timeout, this,
            [this] { spawn(pollStats(), QStringLiteral("stats poll"), channel); });
    m_statsTimer->start();
}

QCoro::Task<> CallController::pollStats()
{
    const Connection connection = m_peerConnection;
    if (!connection)
        co_return;
    // The weak pointer shows after the await whether the controller still exists. Comparing the
    // connection with m_peerConnection discards results from a call that has since ended or been
    // replaced.
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const QList<StatsSnapshot> reports = co_await connection->getStats();
        if (alive.expired() || m_peerConnection != connection)
            co_return;
        const std::optional<qint64> audio = inboundAudioBytesFrom(reports);
        const std::optional<InboundVideoStats> video = inboundVideoStatsFrom(reports);
        // Listeners are notified only when a figure changes, so an idle call does not notify on
        // every poll.
        const bool audioChanged = audio != m_inboundAudioBytes;
        const bool videoChanged = video != m_inboundVideo;
        if (audioChanged)
            m_inboundAudioBytes = audio;
        if (videoChanged)
            m_inboundVideo = video;
        if (audioChanged || videoChanged)
            notify();
    } catch (...) {
        if (!alive.expired())
            log(QLatin1String("stats poll failed: ") + currentError(), channel);
    }
}

void CallController::setMuted(bool muted)
{
    // The value is stored even with no stream yet, because continueSetUp applies m_isMuted and
    // m_isCameraEnabled to the stream it creates.
    m_isMuted = muted;
    if (m_localStream)
        m_localStream->setAudioMuted(muted);
    notify();
}

void CallController::setCameraEnabled(bool enabled)
{
    m_isCameraEnabled = enabled;
    if (m_localStream)
        m_localStream->setVideoEnabled(enabled);
    notify();
}

QCoro::Task<> CallController::stopQueued()
{
    // The timer is deleted before the early return, so polling stops even when nothing else is
    // held. Deleting a null pointer does nothing.
    delete m_statsTimer;
    m_statsTimer = nullptr;
    m_prepared = false;
    if (!m_peerConnection && !m_localStream && !m_localRenderer && !m_remoteRenderer)
        co_return;

    // All members are taken out and cleared before any await, so pollStats and later queued work
    // see no call while the release is still in progress.
    const Connection connection = std::exchange(m_peerConnection, nullptr);
    const auto stream = std::exchange(m_localStream, nullptr);
    const auto localRenderer = std::exchange(m_localRenderer, nullptr);
    const auto remoteRenderer = std::exchange(m_remoteRenderer, nullptr);
    m_remoteStream.reset();
    // An engaged empty list re-arms buffering of early candidates for the next call.
    m_pendingCandidates = QList<IceCandidate>();
    m_inboundAudioBytes.reset();
    m_inboundVideo.reset();
    m_peerConnectionState = PeerConnectionState::closed;

    if (connection) {
        // The callbacks are cleared first, so the close cannot feed state changes or candidates
        // back into the controller.
        connection->onIceCandidate = nullptr;
        connection->onConnectionState = nullptr;
        connection->onRemoteStream = nullptr;
        co_await closeConnectionGuarded(connection);
    }
    if (stream)
        co_await disposeStreamGuarded(stream);
    if (localRenderer)
        co_await disposeRendererGuarded(localRenderer);
    if (remoteRenderer)
        co_await disposeRendererGuarded(remoteRenderer);
    notify();
}

QCoro::Task<> CallController::closeConnectionGuarded(Connection connection)
{
    try {
        co_await connection->close();
    } catch (...) {
        log(QLatin1String("closing the peer connection failed: ") + currentError(), channel);
    }
}

QCoro::Task<> CallController::disposeStreamGuarded(std::shared_ptr<LocalMediaStream> stream)
{
    try {
        co_await stream->dispose();
    } catch (...) {
        log(QLatin1String("disposing the local stream failed: ") + currentError(), channel);
    }
}

QCoro::Task<> CallController::disposeRendererGuarded(std::shared_ptr<VideoRenderer> renderer)
{
    // Each step is guarded separately, so a detach that throws does not stop the dispose. The
    // renderer is detached first and then left alone for m_rendererReleaseDelay before it is
    // disposed.
    try {
        renderer->setStream(nullptr);
    } catch (...) {
        log(QLatin1String("detaching a video renderer failed: ") + currentError(), channel);
    }
    co_await QCoro::sleepFor(m_rendererReleaseDelay);
    try {
        co_await renderer->dispose();
    } catch (...) {
        log(QLatin1String("disposing a video renderer failed: ") + currentError(), channel);
    }
}

void CallController::setMediaError(const QString &text)
{
    log(text, channel);
    m_mediaError = text;
    notify();
}

// The media error says what failed; the application state ends the call.
void CallController::failSetup(int generation, SetupFailure failure, const QString &text)
{
    // Only the first failure in a generation is reported. m_setupFailed is reset only when start
    // begins a new generation, so the timeout, a failed state and a negotiation error together
    // produce one onSetupFailed.
    if (isStale(generation) || m_setupFailed)
        return;
    m_setupFailed = true;
    m_setupTimer->stop();
    log(QLatin1String("call set-up failed reason=") + toString(failure), channel);
    setMediaError(text);
    if (onSetupFailed)
        onSetupFailed(failure);
}

// A video line with no codec we decode: the call goes on with audio.
void CallController::reportUndecodableVideo(const QString &offer)
{
    // The error text lists each codec returned by undecodableVideoCodecs, joined with commas.
    const QStringList codecs = undecodableVideoCodecs(offer);
    if (!codecs.isEmpty())
        setMediaError(QLatin1String("The other side's video cannot be played here (") + codecs.join(QLatin1String(", "))
                      + QLatin1String("); the call goes on with sound only."));
}

void CallController::notify()
{
    if (onChanged)
        onChanged();
}

} // namespace halvern
