/*
 * Runs one GStreamer webrtcbin per call in a pipeline of its own and maps the PeerConnectionSeam
 * requests onto it. The constructor configures ICE, connects webrtcbin's signals and starts the
 * pipeline playing. The coroutine methods emit webrtcbin action signals and await their promises.
 * addLocalMedia only stores the stream; createOffer, or applying a remote offer, turns its tracks
 * into sender bins (appsrc, encoder, payloader) on new transceivers. Signal handlers run on
 * GStreamer threads and post to the GUI thread through weak pointers, and m_mutex guards the
 * encoder list shared with them. close or the destructor detaches the senders and stops the
 * pipeline before release drops the elements.
 */
#include "call/engine_peer_connection.h"

#include "call/engine_feedback.h"
#include "call/engine_streams.h"
#include "call/setup_timeline.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"

#include <QUrl>

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace halvern {

using engine::channel;
using engine::TrackKind;

namespace {

// Jitter buffers hold 50 ms instead of 200 ms so the first frame comes sooner.
constexpr guint jitterLatencyMs = 50;
// Interval in milliseconds between connectivity checks, given to the libnice agent's
// stun-pacing-timer in gatherUdpOnly.
constexpr guint stunPacingMs = 5;

// The voice processing's capture stage goes between the queue and the encoder.
const char *const audioSource = "appsrc name=source ! queue max-size-buffers=4 leaky=downstream ! ";
// Joined after audioSource and the voice capture stage in addSender, which overwrites the
// payloader's pt of 111 with the negotiated number; the in-band FEC matches the receiver's
// use-inband-fec.
const char *const audioEncoder = "opusenc name=encoder inband-fec=true ! rtpopuspay name=payloader pt=111";
// The bitrate controller sets the encoder's rate before the first frame; the
// encoder keeps a short rate buffer, as real-time encoders do, so a narrow
// link is not flooded by seconds of overshoot or by large key frames.
const char *const videoSender =
    "appsrc name=source ! queue max-size-buffers=2 leaky=downstream ! "
    "videoscale ! capsfilter name=shape ! "
    "vp8enc name=encoder deadline=1 cpu-used=8 lag-in-frames=0 keyframe-max-dist=60 "
    "error-resilient=partitions target-bitrate=300000 buffer-size=1000 buffer-initial-size=500 "
    "buffer-optimal-size=600 max-intra-bitrate=300 overshoot=15 dropframe-threshold=30 ! "
    "rtpvp8pay name=payloader pt=96 picture-id-mode=15-bit";

// Gives the encoder a thread count for each frame size the track sends, before
// the first frame of that size reaches it. One streaming thread delivers.
class EncoderThreads {
public:
    // Takes its own reference, so the encoder stays valid for as long as a sender's consumer
    // lambda holds this object.
    explicit EncoderThreads(GstElement *encoder) : m_encoder(GST_ELEMENT(gst_object_ref(encoder))) {}
    ~EncoderThreads()
    {
        if (m_caps)
            gst_caps_unref(m_caps);
    }

    // Runs for each frame pushed; comparing caps pointers skips the work while samples share one
    // caps object. Caps that do not describe video are still remembered but leave the thread count
    // as it was.
    void follow(GstCaps *caps)
    {
        if (!caps || caps == m_caps)
            return;
        // gst_caps_replace refs the new caps and drops the old ones; the destructor drops the
        // last.
        gst_caps_replace(&m_caps, caps);
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, caps))
            return;
        // For example, 1920x1080 on 8 cores gives 4 threads and 640x480 gives 1, whatever the core
        // count.
        const int threads = engine::vp8EncoderThreads(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                                      std::thread::hardware_concurrency());
        g_object_set(m_encoder.get(), "threads", threads, nullptr);
    }

private:
    engine::ElementPtr m_encoder;
    GstCaps *m_caps = nullptr;
};

// Builds the "user:credential@" part of a TURN URI, percent-encoded so a ':' or '@' inside either
// cannot split the URI: user "a@b" with credential "x" gives "a%40b:x@". Empty when neither key is
// present; a missing one of the two becomes an empty string.
QString uriUserInfo(const QVariantMap &server)
{
    const auto escape = [](const QVariant &value) {
        return QString::fromLatin1(QUrl::toPercentEncoding(value.toString()));
    };
    if (!server.contains(QStringLiteral("username")) && !server.contains(QStringLiteral("credential")))
        return {};
    return escape(server.value(QStringLiteral("username"))) + QLatin1Char(':')
           + escape(server.value(QStringLiteral("credential"))) + QLatin1Char('@');
}

// "stun:host:port" or "turn:host:port?transport=udp" without the scheme.
QString addressOf(const QString &url)
{
    // A url without a colon comes back whole, since indexOf gives -1 and mid(0) keeps everything.
    return url.mid(url.indexOf(QLatin1Char(':')) + 1);
}

// For log lines: never any user information.
QString loggable(const QString &url)
{
    // Keeps the scheme and what follows the last '@': "turn:u:p@host:3478" logs as
    // "turn:host:3478".
    return url.section(QLatin1Char(':'), 0, 0) + QLatin1Char(':') + addressOf(url).section(QLatin1Char('@'), -1);
}

// An unknown type throws before apply attaches senders or parses the SDP.
GstWebRTCSDPType sdpType(const QString &type)
{
    if (type == QLatin1String("offer"))
        return GST_WEBRTC_SDP_TYPE_OFFER;
    if (type == QLatin1String("answer"))
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    if (type == QLatin1String("pranswer"))
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    if (type == QLatin1String("rollback"))
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    throw ArgumentError(QLatin1String("unknown session description type: ") + type);
}

// The caller owns the returned message. A text that parses but has no media lines is refused too,
// and the message is freed before throwing.
GstSDPMessage *parseSdp(const QString &text)
{
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray utf8 = text.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(utf8.constData()), guint(utf8.size()), sdp)
            != GST_SDP_OK
        || gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        throw ArgumentError(QStringLiteral("the session description is not valid SDP"));
    }
    return sdp;
}

// The "mid" of every media line, by index.
QHash<qint64, QString> midsOf(const GstSDPMessage *sdp)
{
    QHash<qint64, QString> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char *mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        if (mid)
            mids.insert(i, QString::fromUtf8(mid));
    }
    return mids;
}

} // namespace

// The pixel count is taken in 64 bits so large sizes cannot overflow. Below 921600 pixels one
// thread; otherwise half the cores, kept within 1 to 4: 1280x720 on 2 cores gives 1, on 12 cores
// 4, and 0 cores (unknown) gives 1.
int engine::vp8EncoderThreads(int width, int height, unsigned cores)
{
    if (qint64(width) * height < 1280 * 720)
        return 1;
    return int(std::clamp(cores / 2, 1u, 4u));
}

namespace {
int nextConnectionNumber()
{
    // Atomic, so connections made on different threads still get distinct numbers, the first being
    // 1.
    static std::atomic<int> made{0};
    return ++made;
}
} // namespace

EnginePeerConnectionSeam::EnginePeerConnectionSeam(const QList<QVariantMap> &configuration)
    : m_number(nextConnectionNumber()),
      m_who(QLatin1String("pc=") + QString::number(m_number))
{
    engine::ensureInitialized();
    // gst_object_ref_sink turns the new pipeline's floating reference into the one m_pipeline
    // holds.
    m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("call"))));
    m_webrtc = engine::makeElement("webrtcbin");
    gst_bin_add(GST_BIN(m_pipeline.get()), m_webrtc);
    // max-bundle puts audio and video on one transport, so ICE and DTLS run once per call.
    gst_util_set_object_arg(G_OBJECT(m_webrtc), "bundle-policy", "max-bundle");
    g_object_set(m_webrtc, "latency", jitterLatencyMs, nullptr);
    gatherUdpOnly();
    applyIceServers(configuration);
    // All handlers are connected before the pipeline plays, so the first candidates and state
    // changes reach them.
    g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidateGathered), this);
    g_signal_connect(m_webrtc, "notify::connection-state", G_CALLBACK(onConnectionStateNotified), this);
    g_signal_connect(m_webrtc, "notify::ice-connection-state", G_CALLBACK(onIceStateNotified), this);
    g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(onPadAdded), this);
    // The feedback's media-state names reach the same onConnectionState callback as webrtcbin's
    // own connection states.
    m_feedback = std::make_shared<engine::SendFeedback>(m_webrtc);
    m_feedback->onMediaState = [this](const QString &state) {
        if (onConnectionState)
            onConnectionState(peerConnectionStateFromName(state));
    };
    // This handler gets the feedback as its data rather than the seam.
    g_signal_connect(m_pipeline.get(), "deep-element-added", G_CALLBACK(onElementAdded), m_feedback.get());
    engine::watchBus(m_pipeline.get(), QStringLiteral("peer connection"));
    // On failure the pipeline is returned to NULL before release, and the exception leaves the
    // object unbuilt.
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // Elements that did start hold threads and devices until the pipeline is stopped.
        gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
        release();
        throw std::runtime_error("could not start the peer connection");
    }
}

// m_pipeline is null here after close, since release already ran. Senders are detached first so no
// track pushes into an appsrc of a stopping pipeline.
EnginePeerConnectionSeam::~EnginePeerConnectionSeam()
{
    if (m_pipeline) {
        detachSenders();
        gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
        release();
    }
}

// Host candidates over UDP only, and no UPnP search: TCP candidates and the
// search add pairs and waits to every set-up, and help only where UDP is
// blocked, which a TURN server (also over TCP) covers. Checks go out every
// 5 ms instead of libnice's 20: the pairs of a few interfaces were most of
// the wait between the answer and ICE connected.
void EnginePeerConnectionSeam::gatherUdpOnly()
{
    // Both objects come back referenced from g_object_get and are unreferenced before returning;
    // without an ICE agent the defaults stay.
    GstObject *ice = nullptr;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, "stun-pacing-timer", guint(stunPacingMs), nullptr);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

// webrtcbin takes one STUN server and any number of TURN servers.
void EnginePeerConnectionSeam::applyIceServers(const QList<QVariantMap> &configuration)
{
    // The first stun url wins; later stun urls fall through to the "ignored" log line.
    bool haveStun = false;
    for (const QVariantMap &server : configuration) {
        for (const QString &url : server.value(QStringLiteral("urls")).toStringList()) {
            // The scheme is lowercased, so "STUN:" and "Turn:" match too.
            const QString scheme = url.section(QLatin1Char(':'), 0, 0).toLower();
            if (scheme == QLatin1String("stun") && !haveStun) {
                haveStun = true;
                g_object_set(m_webrtc, "stun-server", ("stun://" + addressOf(url)).toUtf8().constData(), nullptr);
            } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                const QString uri = scheme + QLatin1String("://") + uriUserInfo(server) + addressOf(url);
                gboolean added = FALSE;
                g_signal_emit_by_name(m_webrtc, "add-turn-server", uri.toUtf8().constData(), &added);
                // Both log lines go through loggable, so no credentials reach the log.
                if (!added)
                    log(QLatin1String("ice server refused url=") + loggable(url), channel);
            } else {
                log(QLatin1String("ice server ignored url=") + loggable(url), channel);
            }
        }
    }
}

// Checked at the start of each request; close sets m_closed before it starts stopping the
// pipeline.
void EnginePeerConnectionSeam::ensureOpen() const
{
    if (m_closed)
        throw std::runtime_error("the peer connection is closed");
}

// Only a stream made by this engine is taken; it is kept until its senders are attached.
QCoro::Task<> EnginePeerConnectionSeam::addLocalMedia(std::shared_ptr<LocalMediaStream> stream)
{
    ensureOpen();
    auto *local = dynamic_cast<EngineLocalMediaStream *>(stream.get());
    if (!local)
        throw ArgumentError(QStringLiteral("not a stream of this engine"));
    m_localStream = local->engineStream();
    co_return;
}

// appsrc -> encoder -> payloader -> a new send-receive transceiver.
void EnginePeerConnectionSeam::addSender(const std::shared_ptr<engine::MediaTrack> &track, int payload)
{
    // The audio bin text is built per sender because the voice processing's capture stage goes in
    // its middle.
    const bool audio = track->kind() == TrackKind::audio;
    const QByteArray audioSender = audioSource + m_voice.captureStage() + audioEncoder;
    GstElement *bin = engine::parseBin(audio ? audioSender.constData() : videoSender);
    GstElement *source = gst_bin_get_by_name(GST_BIN(bin), "source");
    // With time format, is-live and do-timestamp, appsrc stamps each buffer with the running time
    // at push; at most 4 are queued and the oldest give way.
    gst_util_set_object_arg(G_OBJECT(source), "format", "time");
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    g_object_set(source, "is-live", TRUE, "do-timestamp", TRUE, "max-buffers", guint64(4), nullptr);

    GstElement *payloader = gst_bin_get_by_name(GST_BIN(bin), "payloader");
    // The number given here replaces the pt from the pipeline strings, so an answer uses the
    // offer's numbers.
    g_object_set(payloader, "pt", guint(payload), nullptr);
    gst_object_unref(payloader);

    // Requesting a sink pad makes webrtcbin create a transceiver for it; the codec preferences
    // limit that transceiver to the one codec under this payload number, sending and receiving.
    GstPad *sinkPad = gst_element_request_pad_simple(m_webrtc, "sink_%u");
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    GstCaps *caps = engine::codecCaps(track->kind(), payload);
    g_object_set(transceiver, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                 nullptr);
    gst_caps_unref(caps);
    m_feedback->addSender(bin, G_OBJECT(transceiver), audio);
    gst_object_unref(transceiver);

    gst_bin_add(GST_BIN(m_pipeline.get()), bin);
    GstPad *binPad = gst_element_get_static_pad(bin, "src");
    const GstPadLinkReturn linked = gst_pad_link(binPad, sinkPad);
    gst_object_unref(binPad);
    gst_object_unref(sinkPad);
    // No consumer will hold the appsrc reference from gst_bin_get_by_name, so it is dropped here.
    if (GST_PAD_LINK_FAILED(linked)) {
        gst_object_unref(source);
        throw std::runtime_error("could not link the " + engine::nameOf(track->kind()).toStdString() + " sender");
    }
    // The bin joins a pipeline that is already playing and would otherwise stay in NULL.
    gst_element_sync_state_with_parent(bin);

    std::shared_ptr<EncoderThreads> encoderThreads;
    if (!audio) {
        QMutexLocker lock(&m_mutex);
        // Kept under the mutex because requestKeyFrames walks this list from the thread that
        // reports DTLS connected.
        m_videoEncoders.emplace_back(gst_bin_get_by_name(GST_BIN(bin), "encoder"));
        encoderThreads = std::make_shared<EncoderThreads>(m_videoEncoders.back().get());
    }

    // Capture timestamps belong to the capture's pipeline: appsrc stamps anew.
    // The feedback may skip frames to lower the rate; a frame sent stands for those skipped.
    std::shared_ptr<GstElement> appSource(source, gst_object_unref);
    // The lambda runs on whichever thread the track delivers on; the shared appsrc reference stays
    // valid for as long as the lambda lives, and detachSenders removes it by the returned id.
    const int id =
        track->addConsumer([appSource, encoderThreads, feedback = audio ? nullptr : m_feedback](GstSample *sample) {
            // Audio always counts as one frame. A count of 3 means this frame stands for itself
            // and two skipped ones, so a 33 ms duration becomes 99 ms.
            const int frames = feedback ? feedback->takeVideoFrame(sample) : 1;
            if (frames == 0)
                return;
            if (encoderThreads)
                encoderThreads->follow(gst_sample_get_caps(sample));
            // The timestamps are cleared on a copy, so the buffer other consumers receive keeps
            // its own.
            GstBuffer *buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            if (GST_BUFFER_DURATION_IS_VALID(buffer))
                GST_BUFFER_DURATION(buffer) *= frames;
            // gst_app_src_push_sample takes references of its own, so the new sample and buffer
            // are released here.
            GstSample *restamped = gst_sample_new(buffer, gst_sample_get_caps(sample), nullptr, nullptr);
            gst_app_src_push_sample(GST_APP_SRC(appSource.get()), restamped);
            gst_sample_unref(restamped);
            gst_buffer_unref(buffer);
        });
    m_senders.append({track, id});
}

void EnginePeerConnectionSeam::detachSenders()
{
    // Called before the pipeline is stopped in close and in the destructor; clearing the list
    // keeps a second call from removing the ids again.
    for (const auto &[track, id] : std::as_const(m_senders))
        track->removeConsumer(id);
    m_senders.clear();
}

QCoro::Task<SessionDescription> EnginePeerConnectionSeam::create(const char *signal, const char *field)
{
    ensureOpen();
    // The shared pointer keeps the seam alive across the await.
    const auto self = shared_from_this();
    // The request captures webrtcbin and the signal name but not the seam; `signal` names the
    // action ("create-offer" or "create-answer") and `field` the key of the reply structure.
    std::function<void(GstPromise *)> request = [webrtc = m_webrtc, signal](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    };
    const engine::StructurePtr reply = co_await engine::awaitPromise(std::move(request));
    GstWebRTCSessionDescription *description = nullptr;
    if (!reply || !gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr))
        throw std::runtime_error(std::string("the engine gave no ") + field);
    // The SDP text and the type name, such as "offer", are copied out before the description is
    // freed.
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription result{QString::fromUtf8(text),
                              QString::fromUtf8(gst_webrtc_sdp_type_to_string(description->type))};
    g_free(text);
    gst_webrtc_session_description_free(description);
    co_return result;
}

QCoro::Task<SessionDescription> EnginePeerConnectionSeam::createOffer()
{
    ensureOpen();
    // Senders go in before webrtcbin builds the offer; nullptr means no offer to follow, so our
    // own payload numbers.
    attachSenders(nullptr);
    return create("create-offer", "offer");
}

QCoro::Task<SessionDescription> EnginePeerConnectionSeam::createAnswer()
{
    // No senders are attached here: the remote offer taken before this answer attached them under
    // its numbers.
    return create("create-answer", "answer");
}

QCoro::Task<> EnginePeerConnectionSeam::apply(const char *signal, SessionDescription description)
{
    ensureOpen();
    const auto self = shared_from_this();
    // The type is checked before any sender is attached or anything is sent to webrtcbin.
    const GstWebRTCSDPType type = sdpType(description.type);
    const bool local = qstrcmp(signal, "set-local-description") == 0;
    // A remote offer attaches senders with its SDP text, so they take the payload numbers the peer
    // offered.
    if (!local && type == GST_WEBRTC_SDP_TYPE_OFFER)
        attachSenders(&description.sdp);
    GstSDPMessage *sdp = parseSdp(description.sdp);
    const QHash<qint64, QString> mids = midsOf(sdp);
    // Candidates gathered for it may arrive before the engine's reply.
    if (local)
        m_localMids = mids;
    // The new description owns the parsed message; the request frees it once the signal is
    // emitted.
    GstWebRTCSessionDescription *engineDescription = gst_webrtc_session_description_new(type, sdp);
    std::function<void(GstPromise *)> request = [webrtc = m_webrtc, signal, engineDescription](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, signal, engineDescription, promise);
        gst_webrtc_session_description_free(engineDescription);
    };
    co_await engine::awaitPromise(std::move(request));
    // The mid map is replaced only after webrtcbin replied, and wholesale, so addIceCandidate
    // resolves mids against the last applied remote description.
    if (!local) {
        m_remoteLines.clear();
        for (auto it = mids.cbegin(); it != mids.cend(); ++it)
            m_remoteLines.insert(it.value(), it.key());
    }
}

QCoro::Task<> EnginePeerConnectionSeam::setLocalDescription(SessionDescription description)
{
    return apply("set-local-description", std::move(description));
}

QCoro::Task<> EnginePeerConnectionSeam::setRemoteDescription(SessionDescription description)
{
    return apply("set-remote-description", std::move(description));
}

QCoro::Task<> EnginePeerConnectionSeam::addIceCandidate(IceCandidate candidate)
{
    ensureOpen();
    // webrtcbin has no request for the end of the remote candidates.
    if (candidate.candidate.isEmpty())
        co_return;
    // An explicit line index wins; otherwise the mid is looked up in the remote description, so
    // mid "1" on the second media line gives 1.
    std::optional<qint64> line = candidate.sdpMLineIndex;
    if (!line && candidate.sdpMid && m_remoteLines.contains(*candidate.sdpMid))
        line = m_remoteLines.value(*candidate.sdpMid);
    if (!line || *line < 0)
        throw ArgumentError(QStringLiteral("the ICE candidate names no known media line"));
    // The index was checked for negative values above, so the guint conversion keeps its value for
    // any line a description can have.
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(*line), candidate.candidate.toUtf8().constData());
}

QCoro::Task<QList<StatsSnapshot>> EnginePeerConnectionSeam::getStats()
{
    ensureOpen();
    const auto self = shared_from_this();
    std::function<void(GstPromise *)> request = [webrtc = m_webrtc](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    };
    const engine::StructurePtr reply = co_await engine::awaitPromise(std::move(request));
    // Locked because receive writes m_inbound from streaming threads while the reply is matched
    // against it.
    QMutexLocker lock(&m_mutex);
    co_return engine::statsFromReply(reply.get(), m_inbound);
}

QCoro::Task<> EnginePeerConnectionSeam::close()
{
    // A second close returns at once; setting m_closed first makes requests arriving during the
    // awaits fail ensureOpen.
    if (m_closed)
        co_return;
    m_closed = true;
    const auto self = shared_from_this();
    detachSenders();
    auto stop = [pipeline = m_pipeline.get()] { return gst_element_set_state(pipeline, GST_STATE_NULL); };
    // The state change to NULL blocks until the streaming threads stop, so it runs on the media
    // pool; a failure is only logged and release still runs.
    const GstStateChangeReturn stopped = co_await runOnMediaPool(std::move(stop));
    if (stopped == GST_STATE_CHANGE_FAILURE)
        log(QStringLiteral("webrtc_engine close() failed: the pipeline did not stop"), channel);
    release();
    auto trim = [] { engine::trimHeap(); };
    co_await runOnIoPool(std::move(trim));
}

void EnginePeerConnectionSeam::release()
{
    // Handlers that take the seam as their data are disconnected; m_webrtc is only a plain pointer
    // into the pipeline.
    g_signal_handlers_disconnect_by_data(m_webrtc, this);
    m_webrtc = nullptr;
    {
        // Locked because requestKeyFrames may walk the list from another thread.
        QMutexLocker lock(&m_mutex);
        m_videoEncoders.clear();
    }
    m_localStream.reset();
    m_pipeline.reset();
    m_feedback.reset(); // its probes ran on the pipeline's threads
}

void EnginePeerConnectionSeam::onIceCandidateGathered(GstElement *, guint mline, gchar *candidate, gpointer self)
{
    // Runs on a GStreamer thread; the candidate text is copied now, a null one as an empty string,
    // and the weak pointer lets the GUI-thread part do nothing once the seam is gone.
    auto weak = static_cast<EnginePeerConnectionSeam *>(self)->weak_from_this();
    engine::toGuiThread([weak, mline, line = QString::fromUtf8(candidate ? candidate : "")] {
        const auto seam = weak.lock();
        if (!seam || !seam->onIceCandidate)
            return;
        // The mid comes from the local description stored in apply, and is left unset for a line
        // it did not name.
        std::optional<QString> mid;
        if (seam->m_localMids.contains(mline))
            mid = seam->m_localMids.value(mline);
        seam->onIceCandidate(IceCandidate{line, mid, qint64(mline)});
    });
}

void EnginePeerConnectionSeam::onConnectionStateNotified(GObject *webrtc, GParamSpec *, gpointer self)
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // The enum class is referenced only to read the state's nick, such as "connected"; an unknown
    // value gives an empty name.
    GEnumClass *states = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
    const GEnumValue *value = g_enum_get_value(states, state);
    const QString name = value ? QString::fromUtf8(value->value_nick) : QString();
    g_type_class_unref(states);
    // The step is stamped and key frames forced right here on the notifying thread, not after the
    // GUI thread gets to it.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        markStep(QStringLiteral("dtls-connected"), static_cast<EnginePeerConnectionSeam *>(self)->m_who);
        static_cast<EnginePeerConnectionSeam *>(self)->requestKeyFrames();
    }
    auto weak = static_cast<EnginePeerConnectionSeam *>(self)->weak_from_this();
    engine::toGuiThread([weak, name, state] {
        const auto seam = weak.lock();
        // On the GUI thread the feedback hears of DTLS connected before the callback sees the new
        // state.
        if (seam && seam->m_feedback && state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
            seam->m_feedback->connected();
        if (seam && seam->onConnectionState)
            seam->onConnectionState(peerConnectionStateFromName(name));
    });
}

void EnginePeerConnectionSeam::onIceStateNotified(GObject *webrtc, GParamSpec *, gpointer self)
{
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    // Only ICE connected is used, as a set-up step; other ICE states reach no callback.
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED)
        markStep(QStringLiteral("ice-connected"), static_cast<EnginePeerConnectionSeam *>(self)->m_who);
}

void EnginePeerConnectionSeam::markStep(const QString &step, const QString &who)
{
    // The time is read on the calling thread, so the log shows when the step happened, not when
    // the GUI thread ran.
    engine::toGuiThread([step, who, at = setupClockMs()] { logSetupStep(step, who, at); });
}

// Frames sent before DTLS was up are lost, the first key frame with them: start
// the picture anew rather than wait for the receiver to ask.
void EnginePeerConnectionSeam::requestKeyFrames()
{
    // Each video encoder gets an upstream force-key-unit event with all headers and no running
    // time, so the key frame is made at once.
    QMutexLocker lock(&m_mutex);
    for (const auto &encoder : m_videoEncoders)
        gst_element_send_event(encoder.get(),
                               gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

} // namespace halvern
