#pragma once

// The engine's media streams and tracks. A track carries raw frames (I420
// video, 48 kHz stereo S16 audio) from a capture or a decoder to its
// consumers: peer connections and renderers. Frames are delivered on
// GStreamer's streaming threads; every member is safe to call from any thread.

#include "call/engine_gst.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace halvern::engine {

enum class TrackKind { audio, video };
QString nameOf(TrackKind kind);

class MediaTrack {
public:
    using Consumer = std::function<void(GstSample *sample)>;

    explicit MediaTrack(TrackKind kind);

    TrackKind kind() const { return m_kind; }
    // A disabled track delivers silence or black frames of the same format.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool enabled() const { return m_enabled; }
    // A stopped track delivers nothing any more.
    void stop() { m_stopped = true; }

    int addConsumer(Consumer consumer);
    void removeConsumer(int id);
    // Streaming thread: hands one frame to every consumer.
    void deliver(GstSample *sample);

private:
    GstSample *blank(GstSample *sample);

    const TrackKind m_kind;
    std::atomic<bool> m_enabled = true;
    std::atomic<bool> m_stopped = false;
    QMutex m_mutex;
    int m_nextId = 1;
    std::map<int, std::shared_ptr<Consumer>> m_consumers;
    GstBuffer *m_blank = nullptr; // under m_mutex
};

// A set of tracks; renderers follow its first video track, also one that
// arrives after they attached.
class MediaStream {
public:
    virtual ~MediaStream();

    QList<std::shared_ptr<MediaTrack>> audioTracks() const;
    QList<std::shared_ptr<MediaTrack>> videoTracks() const;
    void addTrack(std::shared_ptr<MediaTrack> track);

    int addVideoConsumer(MediaTrack::Consumer consumer);
    void removeVideoConsumer(int id);

private:
    void attach(const std::shared_ptr<MediaTrack> &track);

    mutable QMutex m_mutex;
    QList<std::shared_ptr<MediaTrack>> m_audio;
    QList<std::shared_ptr<MediaTrack>> m_video;
    std::weak_ptr<MediaTrack> m_followed;
    std::map<int, std::pair<MediaTrack::Consumer, int>> m_videoConsumers; // id -> consumer, id on the followed track
    int m_nextId = 1;
};

// Microphone and camera, or the test sources, in a pipeline of their own.
class CaptureStream : public MediaStream {
public:
    // Blocking (device probing, opening): run off the GUI thread. Throws with
    // the W3C error name in front for a missing or refused device.
    static std::shared_ptr<CaptureStream> open(bool video);
    ~CaptureStream() override;

    // Stops the pipeline and frees it; blocking.
    void release();

private:
    ElementPtr m_pipeline;
};

} // namespace halvern::engine
