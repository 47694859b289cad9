#pragma once

#include "core/async.h"
#include "notifications/sound_api.h"

#include <QObject>
#include <QPromise>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

namespace halvern {

// A failure of GStreamer: missing plug-in, unreadable file, no audio output.
class SoundPlaybackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A SoundPlayer over one GStreamer playbin. Looping seeks back to the start
// at the end of the stream. Bus messages are handled on the owner's thread;
// state changes, which block while an audio device hangs, run in order on the
// media pool.
class PlaybinPlayer : public QObject, public SoundPlayer {
    Q_OBJECT

public:
    // `audioSink` names the sink element to use ("fakesink" plays silently in
    // real time); empty lets playbin choose the desktop's output.
    explicit PlaybinPlayer(const QString &audioSink = {});
    ~PlaybinPlayer() override;

    QCoro::Task<> setLooping() override;
    QCoro::Task<> play(QString path) override;
    QCoro::Task<> stop() override;

signals:
    // The sound reached its end (and starts again when looping).
    void endOfStream();

private:
    // Back to silence, ending a pending request with `failure` (or success);
    // messages of earlier plays are ignored from now on.
    void reset(std::exception_ptr failure = nullptr);
    void handleMessage(GstMessage *message, int generation);
    void settle(std::exception_ptr failure = nullptr);
    // Queues `change` of the playbin after the earlier ones; a change that
    // gives false failed, which fails the request of `generation` if still current.
    void changeState(std::function<bool(GstElement *)> change);
    void refused(int generation);

    GstElement *m_playbin = nullptr;
    bool m_looping = false;
    std::atomic<int> m_generation = 0;
    std::shared_ptr<QPromise<void>> m_request;
    SerialQueue m_stateChanges;
};

// The start-up factory: playbin players on the sink named by GST_AUDIOSINK,
// or the desktop's output when it is unset.
SoundPlayerFactory playbinPlayerFactory();

} // namespace halvern
