#pragma once

// Voice processing of one call, as browsers do it by default: the captured
// voice passes webrtcdsp (echo cancellation, noise suppression, gain control,
// high-pass filter) on its way to the encoder, and the remote audio passes the
// call's webrtcechoprobe just before the speakers, so the canceller knows what
// they play. Both run on 48 kHz mono, in the library's 10 ms frames.

#include "call/engine_gst.h"

#include <QByteArray>
#include <QMutex>

namespace halvern::engine {

class VoiceProcessing {
public:
    // Makes the call's probe. Without the plug-in (other distributions) calls
    // go unprocessed, which is logged once per process.
    VoiceProcessing();

    bool available() const { return bool(m_probe); }
    // webrtcdsp finds its probe by name in a list of the whole process, and
    // takes the first free one of that name: every call's probe has its own.
    QByteArray probeName() const { return m_probeName; }

    // The part of a bin description that turns captured audio into processed
    // voice, ending in "! " so the encoder can follow; empty when unavailable.
    // The canceller is named "canceller".
    QByteArray captureStage() const;

    // The element to link remote audio to: a bin that passes it through the
    // probe to `sink`, or `sink` itself when unavailable or when the probe
    // already plays another track. Any thread.
    GstElement *playbackOutput(GstElement *sink);

private:
    ElementPtr m_probe;
    QByteArray m_probeName;
    QMutex m_mutex;
    bool m_probePlaced = false; // under m_mutex
};

} // namespace halvern::engine
