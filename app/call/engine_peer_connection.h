#pragma once

#include "call/engine_feedback.h"
#include "call/engine_gst.h"
#include "call/engine_media.h"
#include "call/engine_stats.h"
#include "call/engine_voice.h"
#include "call/webrtc_api.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QVariantMap>

#include <memory>

namespace halvern {

namespace engine {
// Threads for the VP8 encoder of frames this size on `cores` cores. libvpx's
// threads spin-wait for each other between rows: below 720p one thread costs a
// fraction of two (VGA at 20 fps: 0.08 against 0.21 CPU-s/s on two cores).
int vp8EncoderThreads(int width, int height, unsigned cores);

// Payload numbers we offer; an offer's own numbers replace them in the answer.
int defaultPayload(TrackKind kind);
// The RTP caps of the one codec of each kind (Opus, VP8) under `payload`.
GstCaps *codecCaps(TrackKind kind, int payload);
} // namespace engine

// One webrtcbin in a pipeline of its own: Opus and VP8 senders fed from the
// local tracks, decoders for what arrives, remote audio played out.
class EnginePeerConnectionSeam : public PeerConnectionSeam,
                                 public std::enable_shared_from_this<EnginePeerConnectionSeam> {
public:
    // `configuration` holds the entries made by iceServerConfig, in order.
    // Throws when the engine lacks a part.
    explicit EnginePeerConnectionSeam(const QList<QVariantMap> &configuration);
    ~EnginePeerConnectionSeam() override;

    QCoro::Task<> addLocalMedia(std::shared_ptr<LocalMediaStream> stream) override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    QCoro::Task<QList<StatsSnapshot>> getStats() override;
    QCoro::Task<> close() override;

    // For inspection: the call's pipeline, null once closed.
    GstElement *pipeline() const { return m_pipeline.get(); }
    const engine::SendFeedback *feedback() const { return m_feedback.get(); }
    // Its number in this process: "pc=N" in its set-up lines.
    int number() const { return m_number; }

private:
    static void onIceCandidateGathered(GstElement *webrtc, guint mline, gchar *candidate, gpointer self);
    static void onConnectionStateNotified(GObject *webrtc, GParamSpec *, gpointer self);
    static void onIceStateNotified(GObject *webrtc, GParamSpec *, gpointer self);
    static void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer self);
    static void onElementAdded(GstBin *pipeline, GstBin *bin, GstElement *element, gpointer);

    void gatherUdpOnly();
    void applyIceServers(const QList<QVariantMap> &configuration);
    // Senders go in when the first description is made or taken, under the
    // offer's payload numbers when we answer (none: ours).
    void attachSenders(const QString *offer);
    void addReceiveOnlyVideo();
    void addSender(const std::shared_ptr<engine::MediaTrack> &track, int payload);
    void receive(GstPad *pad); // streaming thread
    void requestKeyFrames();   // any thread
    // Any thread: a set-up step of connection `who`, stamped now and logged on the GUI thread.
    static void markStep(const QString &step, const QString &who);
    QCoro::Task<SessionDescription> create(const char *signal, const char *field);
    QCoro::Task<> apply(const char *signal, SessionDescription description);
    void ensureOpen() const;
    void detachSenders();
    void release(); // blocking; after the pipeline stopped

    const int m_number;
    const QString m_who; // "pc=N"
    engine::ElementPtr m_pipeline;
    GstElement *m_webrtc = nullptr;
    engine::VoiceProcessing m_voice; // made with the connection: a canceller starts only when its probe exists
    std::shared_ptr<engine::SendFeedback> m_feedback; // outlives the pipeline whose threads it serves
    bool m_closed = false;
    QList<std::pair<std::shared_ptr<engine::MediaTrack>, int>> m_senders;
    QHash<qint64, QString> m_localMids;                 // mid of each local media line
    QHash<QString, qint64> m_remoteLines;               // media line of each remote mid
    std::shared_ptr<engine::MediaStream> m_localStream; // until its senders are attached

    // Written on streaming threads.
    mutable QMutex m_mutex;
    engine::InboundTracks m_inbound;
    std::vector<engine::ElementPtr> m_videoEncoders;
    const std::shared_ptr<engine::MediaStream> m_remote = std::make_shared<engine::MediaStream>();
};

} // namespace halvern
