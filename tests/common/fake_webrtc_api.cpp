/*
 * Implements the scriptable engine declared in the header. Each request first appends a line to
 * the shared journal, then waits at its gate if one is set, then throws its scripted error if one
 * is set, and only then yields a result. Gates held by FakeWebRtcApi are taken with std::exchange,
 * so each holds the next matching request only. Gates and failures stored on a FakePeerConnection
 * stay in place and apply to every call of that request.
 */
#include "common/fake_webrtc_api.h"

#include <QCoroFuture>

#include <stdexcept>

namespace halvern::testing {

Gate::Gate()
{
    // The promise must be started before open can finish it; the future is taken once here so pass
    // and open wait on the same state.
    m_promise.start();
    m_future = m_promise.future();
}

QCoro::Task<> Gate::pass()
{
    // Set before waiting, so a test can see through entered() that the request reached the gate
    // while it is still held; once opened, later passes return at once.
    m_entered = true;
    co_await m_future;
}

void Gate::open()
{
    // Guarding on the future makes a second open do nothing instead of finishing the promise
    // twice.
    if (!m_future.isFinished())
        m_promise.finish();
}

void FakeLocalStream::setAudioMuted(bool muted)
{
    audioMuted = muted;
    m_journal->append(QStringLiteral("setAudioMuted:%1").arg(muted));
}

void FakeLocalStream::setVideoEnabled(bool enabled)
{
    videoEnabled = enabled;
    m_journal->append(QStringLiteral("setVideoEnabled:%1").arg(enabled));
}

QCoro::Task<> FakeLocalStream::dispose()
{
    disposed = true;
    m_journal->append(QStringLiteral("disposeStream"));
    co_return;
}

QCoro::Task<> FakeRenderer::initialize()
{
    m_journal->append(QLatin1String("initialize:") + name);
    if (initializeGate)
        co_await initializeGate->pass();
    if (failure)
        throw std::runtime_error(failure->toStdString());
    // One counter for the whole test process, so texture ids keep rising from 1 across renderers
    // and tests; a failed initialize takes no id.
    static qint64 nextTexture = 1;
    texture = nextTexture++;
}

void FakeRenderer::setStream(std::shared_ptr<MediaStreamHandle> handle)
{
    m_journal->append(QLatin1String("setStream:") + name
                      + (handle ? QLatin1String(":stream") : QLatin1String(":none")));
    stream = std::move(handle);
}

QCoro::Task<> FakeRenderer::dispose()
{
    m_journal->append(QLatin1String("disposeRenderer:") + name);
    disposed = true;
    texture.reset();
    co_return;
}

QCoro::Task<> FakePeerConnection::step(QString request, QString detail)
{
    // Journaled before the gate, so a held request is already visible; for example
    // setRemoteDescription logs as setRemoteDescription:offer:v=0 offer.
    m_journal->append(detail.isEmpty() ? request : request + QLatin1Char(':') + detail);
    const auto gate = gates.find(request);
    if (gate != gates.end())
        co_await gate->second->pass();
    const auto failure = failures.find(request);
    if (failure != failures.end())
        throw std::runtime_error(failure->second.toStdString());
}

QCoro::Task<> FakePeerConnection::addLocalMedia(std::shared_ptr<LocalMediaStream>)
{
    const QString request = QStringLiteral("addLocalMedia");
    co_await step(request);
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer()
{
    const QString request = QStringLiteral("createOffer");
    co_await step(request);
    co_return SessionDescription{QStringLiteral("v=0 offer"), QStringLiteral("offer")};
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer()
{
    const QString request = QStringLiteral("createAnswer");
    co_await step(request);
    co_return SessionDescription{QStringLiteral("v=0 answer"), QStringLiteral("answer")};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(SessionDescription description)
{
    const QString request = QStringLiteral("setLocalDescription");
    co_await step(request, description.type);
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(SessionDescription description)
{
    const QString request = QStringLiteral("setRemoteDescription");
    const QString detail = description.type + QLatin1Char(':') + description.sdp;
    co_await step(request, detail);
}

QCoro::Task<> FakePeerConnection::addIceCandidate(IceCandidate candidate)
{
    const QString request = QStringLiteral("addIceCandidate");
    co_await step(request, candidate.candidate);
}

QCoro::Task<QList<StatsSnapshot>> FakePeerConnection::getStats()
{
    // getStats writes nothing to the journal; tests count its calls here instead, and the count
    // rises even for a held or failing call.
    ++statsRequests;
    const auto gate = gates.find(QStringLiteral("getStats"));
    if (gate != gates.end())
        co_await gate->second->pass();
    const auto failure = failures.find(QStringLiteral("getStats"));
    if (failure != failures.end())
        throw std::runtime_error(failure->second.toStdString());
    // QCoro 0.8 moves from an lvalue given to co_return: hand it a copy.
    QList<StatsSnapshot> reports = stats;
    co_return reports;
}

QCoro::Task<> FakePeerConnection::close()
{
    // Marked before the step, so closed reads true even while close is held or when it throws.
    closed = true;
    const QString request = QStringLiteral("close");
    co_await step(request);
}

FakeWebRtcApi::FakeWebRtcApi() : journal(std::make_shared<QStringList>())
{
}

QCoro::Task<std::shared_ptr<LocalMediaStream>> FakeWebRtcApi::getUserMedia(bool video)
{
    journal->append(QStringLiteral("getUserMedia:%1").arg(video));
    if (const auto gate = std::exchange(captureGate, nullptr))
        co_await gate->pass();
    // The camera error applies only to video requests; the microphone error applies to every
    // request.
    if (video && cameraError)
        throw std::runtime_error(cameraError->toStdString());
    if (microphoneError)
        throw std::runtime_error(microphoneError->toStdString());
    auto stream = std::make_shared<FakeLocalStream>(journal, video);
    streams.append(stream);
    co_return stream;
}

QCoro::Task<std::shared_ptr<PeerConnectionSeam>> FakeWebRtcApi::createPeerConnection(QList<IceServer> servers)
{
    journal->append(QStringLiteral("createPeerConnection"));
    lastServers = servers;
    if (const auto gate = std::exchange(connectionGate, nullptr))
        co_await gate->pass();
    if (connectionError)
        throw std::runtime_error(connectionError->toStdString());
    auto connection = std::make_shared<FakePeerConnection>(journal);
    // Gates set on the api move into the new connection's map, so they then hold that connection's
    // request every time it is called, not only once.
    if (const auto gate = std::exchange(attachGate, nullptr))
        connection->gates[QStringLiteral("addLocalMedia")] = gate;
    if (const auto gate = std::exchange(offerGate, nullptr))
        connection->gates[QStringLiteral("setLocalDescription")] = gate;
    connections.append(connection);
    co_return connection;
}

std::shared_ptr<VideoRenderer> FakeWebRtcApi::createVideoRenderer()
{
    // Renderers alternate by count: the 1st, 3rd, ... are named local and the 2nd, 4th, ...
    // remote.
    const bool local = renderers.size() % 2 == 0;
    auto renderer = std::make_shared<FakeRenderer>(journal, local ? QStringLiteral("local") : QStringLiteral("remote"));
    // The renderer gate is taken by the next local renderer only; the renderer error is copied,
    // not taken, so every remote renderer from now on fails its initialize.
    if (local)
        renderer->initializeGate = std::exchange(rendererGate, nullptr);
    else
        renderer->failure = rendererError;
    journal->append(QLatin1String("createVideoRenderer:") + renderer->name);
    renderers.append(renderer);
    return renderer;
}

} // namespace halvern::testing
