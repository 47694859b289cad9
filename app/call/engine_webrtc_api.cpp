#include "call/engine_webrtc_api.h"

#include "core/async.h"

#include <mutex>

namespace halvern {

EngineWebRtcApi::EngineWebRtcApi()
{
    engine::ensureInitialized();
    // The first call of a process would otherwise load every plug-in it uses
    // and make the DTLS certificate (up to half a second, with the first DTLS
    // element): do both now, once, off the GUI thread.
    static std::once_flag warmedUp;
    std::call_once(warmedUp, [] {
        mediaPool()->start([] {
            for (const char *factory : {"dtlsdec", "webrtcbin", "nicesrc", "vp8enc", "vp8dec", "opusenc", "opusdec",
                                        "rtpvp8pay", "rtpvp8depay", "rtpopuspay", "rtpopusdepay", "appsrc", "appsink",
                                        "videoconvert", "audioconvert", "audioresample", "autoaudiosink"}) {
                if (GstElement *element = gst_element_factory_make(factory, nullptr))
                    gst_object_unref(gst_object_ref_sink(element));
            }
        });
    });
}

QCoro::Task<std::shared_ptr<LocalMediaStream>> EngineWebRtcApi::getUserMedia(bool video)
{
    // Probing and opening devices blocks: keep it off the GUI thread.
    auto open = [video] { return engine::CaptureStream::open(video); };
    auto capture = co_await runOnMediaPool(std::move(open));
    co_return std::make_shared<EngineLocalMediaStream>(std::move(capture));
}

QCoro::Task<std::shared_ptr<PeerConnectionSeam>> EngineWebRtcApi::createPeerConnection(QList<IceServer> servers)
{
    QList<QVariantMap> configuration;
    for (const IceServer &server : servers)
        configuration.append(iceServerConfig(server));
    // Starting a pipeline blocks (ICE agent, DTLS), and so does stopping one
    // that was never closed: both run on the media pool, never on the GUI thread.
    auto start = [configuration] {
        return std::shared_ptr<PeerConnectionSeam>(
            new EnginePeerConnectionSeam(configuration),
            [](EnginePeerConnectionSeam *seam) { mediaPool()->start([seam] { delete seam; }); });
    };
    co_return co_await runOnMediaPool(std::move(start));
}

std::shared_ptr<VideoRenderer> EngineWebRtcApi::createVideoRenderer()
{
    return std::make_shared<EngineVideoRenderer>();
}

QVariantMap iceServerConfig(const IceServer &server)
{
    QVariantMap entry{{QStringLiteral("urls"), server.urls}};
    if (server.username)
        entry.insert(QStringLiteral("username"), *server.username);
    if (server.credential)
        entry.insert(QStringLiteral("credential"), *server.credential);
    return entry;
}

} // namespace halvern
