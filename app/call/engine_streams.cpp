/*
 * Adapts engine capture and remote streams to the call layer. Muting and disabling video only
 * toggle each track's enabled flag, so the same tracks resume when turned back on. dispose stops
 * every track, then releases the capture stream on the media pool.
 */
#include "call/engine_streams.h"

#include "core/async.h"
#include "core/log.h"

namespace halvern {

EngineLocalMediaStream::EngineLocalMediaStream(std::shared_ptr<engine::CaptureStream> stream)
    : m_stream(std::move(stream))
{
}

bool EngineLocalMediaStream::hasVideo() const
{
    return !m_stream->videoTracks().isEmpty();
}

void EngineLocalMediaStream::setAudioMuted(bool muted)
{
    for (const auto &track : m_stream->audioTracks())
        track->setEnabled(!muted);
}

void EngineLocalMediaStream::setVideoEnabled(bool enabled)
{
    for (const auto &track : m_stream->videoTracks())
        track->setEnabled(enabled);
}

namespace {
// Every exception is caught and logged with the track kind, so one failing track does not keep the
// loop from stopping the rest.
void stopTrackGuarded(const std::shared_ptr<engine::MediaTrack> &track)
{
    try {
        track->stop();
    } catch (...) {
        log(QLatin1String("stopping a local ") + engine::nameOf(track->kind()) + QLatin1String(" track failed: ")
                + errorText(std::current_exception()),
            engine::channel);
    }
}
} // namespace

QCoro::Task<> EngineLocalMediaStream::dispose()
{
    for (const auto &track : m_stream->audioTracks())
        stopTrackGuarded(track);
    for (const auto &track : m_stream->videoTracks())
        stopTrackGuarded(track);
    // The lambda holds its own shared_ptr to the stream, so the stream stays alive until release
    // runs, even if this handle is destroyed first.
    auto release = [stream = m_stream] { stream->release(); };
    co_await runOnMediaPool(std::move(release));
}

EngineRemoteMediaStream::EngineRemoteMediaStream(std::shared_ptr<engine::MediaStream> stream)
    : m_stream(std::move(stream))
{
}

bool EngineRemoteMediaStream::hasVideo() const
{
    return !m_stream->videoTracks().isEmpty();
}

} // namespace halvern
