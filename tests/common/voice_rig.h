#pragma once

// One call side's voice paths as the peer connection builds them, driven by
// hand: the far end's audio through the playback path and its probe, the
// microphone's through the capture stage to where the encoder takes it, 10 ms
// of each per step and in that order, as fast as the machine goes. Shared by
// the echo-cancellation test and the voice-processing benchmark.

#include "call/engine_voice.h"

#include <QString>

#include <gst/gst.h>

#include <vector>

namespace halvern::testing {

constexpr int voiceRate = 48000;
constexpr int voiceFrame = voiceRate / 100; // 10 ms
using Samples = std::vector<qint16>;        // 48 kHz mono

// Any audio file GStreamer reads, as 48 kHz mono; throws when unreadable.
Samples decodeVoice(const QString &path);
// `source` scaled by `gain` and starting `at` samples in, over `length` samples.
Samples placed(const Samples &source, std::size_t at, double gain, std::size_t length);
// Two signals of one length played together.
Samples mixed(const Samples &a, const Samples &b);

class VoiceRig {
public:
    // Without `processing` the microphone goes to the encoder untouched, as
    // before voice processing existed. The speakers play a far-end frame
    // `speakerLatencyMs` after its timestamp, as a call's pipeline tells them.
    explicit VoiceRig(bool processing, int speakerLatencyMs = 0);
    ~VoiceRig();
    VoiceRig(const VoiceRig &) = delete;
    VoiceRig &operator=(const VoiceRig &) = delete;

    // What the encoder receives; `far` and `microphone` have the same length.
    Samples run(const Samples &far, const Samples &microphone);

    GstElement *canceller() const; // null without processing

private:
    GstPad *feed(GstElement *into, const char *name);
    void push(GstPad *pad, const qint16 *samples, int step);

    engine::VoiceProcessing m_voice;
    GstElement *m_pipeline = nullptr;
    GstElement *m_capture = nullptr;
    GstPad *m_farPad = nullptr;
    GstPad *m_microphonePad = nullptr;
    Samples m_encoded;
};

} // namespace halvern::testing
