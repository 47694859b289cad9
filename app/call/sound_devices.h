#pragma once

// Calls use the system's default sound devices (PulseAudio, or PipeWire's
// Pulse service) and follow them: the sound server moves a stream that names
// no device to the new default, so nothing is renegotiated. A device that
// disappears moves the stream to the next default; when no output is left,
// the far end's voice goes to a silent sink until one comes back, and the
// call goes on.

#include <QObject>

#include <gst/gst.h>

#include <optional>

namespace halvern {

// Whether the system offers speakers and a microphone, as calls see it.
// Process-wide; lives on the GUI thread. Knows nothing (and reports both
// found) until the first call with real devices starts watching.
class SoundDevices : public QObject {
    Q_OBJECT

public:
    static SoundDevices &instance();

    bool speakersFound() const { return m_speakersFound; }
    bool microphoneFound() const { return m_microphoneFound; }
    // The sentence a call screen shows while a device is missing.
    std::optional<QString> missingSentence() const;

    // Starts following the devices; callable from any thread, once is
    // enough. The microphone counts once a call captures from a real one.
    static void watch(bool microphone);
    // The output reports from its streaming thread that its sink failed.
    static void reportOutputLost();

signals:
    void changed();

private:
    SoundDevices() = default;
    void startWatching();
    void recount();
    void set(bool speakers, bool microphone);

    GstDeviceMonitor *m_monitor = nullptr;
    bool m_speakersFound = true;
    bool m_microphoneFound = true;
    bool m_outputLost = false;
    bool m_microphoneWatched = false;
};

namespace engine {

// The far end's voice to the system's default output. When the sink fails
// (its device gone and none left), the output drops to a silent sink instead
// of stopping the call, and goes back to the default output once one appears.
GstElement *makeSoundOutput();

// The capture element for a microphone found by the device monitor. A
// PulseAudio device is opened as the default source, so the capture follows
// the default too.
GstElement *makeMicrophone(GstDevice *device);

// A sink's monitor, which records what plays rather than a microphone.
bool isMonitorSource(GstDevice *device);

} // namespace engine

} // namespace halvern
