// A call's sound follows the system's default devices: two engines in one
// process talk over loopback while a private PulseAudio daemon changes and
// loses its null sinks under them; each sink's monitor tells where the far
// end's voice comes out.

#include "call_pair.h"
#include "pulse_daemon.h"

#include "call/engine_webrtc_api.h"
#include "call/sound_devices.h"
#include "common/wait.h"
#include "core/async.h"

#include <QElapsedTimer>
#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using namespace halvern::testing;

namespace {

// The test tone comes out at about 3000; silence of a null sink is 0.
constexpr int heard = 1000;
constexpr int quiet = 50;

// A call on the real engine whose voice goes to the default sound devices.
struct SoundCall : CallPair {
    using CallPair::CallPair;
    qint64 audioBytes() const
    {
        return std::min(caller->inboundAudioBytes().value_or(0), callee->inboundAudioBytes().value_or(0));
    }
    // Audio still arrives at both ends and nothing failed.
    bool goesOn()
    {
        const qint64 before = audioBytes();
        return waitUntil([&] { return audioBytes() > before + 2000; }, 5000) && failures == 0 && !caller->mediaError()
               && !callee->mediaError();
    }
};

// The far end's voice comes out of `sink`: its monitor records it within a few tries.
bool hears(const PulseDaemon &pulse, const QString &sink)
{
    int peak = 0;
    for (int attempt = 0; attempt < 5 && peak <= heard; ++attempt)
        peak = pulse.peakOf(sink + QLatin1String(".monitor"), 400);
    if (peak <= heard)
        qWarning("%s: peak %d", qPrintable(sink), peak);
    return peak > heard;
}

} // namespace

class TstSoundDevices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The real default output, not the test suite's fake sink; the test
        // tone and pattern stand in for microphone and camera.
        qunsetenv("GST_AUDIOSINK");
        qputenv("HALVERN_MEDIA_SOURCE", "test");
        // One daemon for the whole run: GStreamer keeps its Pulse device
        // provider, and with it the first server it reached, for the process.
        m_pulse = std::make_unique<PulseDaemon>(
            QStringList{"module-null-sink sink_name=first", "module-null-sink sink_name=second",
                        "module-null-source source_name=builtin", "module-null-source source_name=headset"});
        QVERIFY(m_pulse->started());
    }

    void microphoneFollowsTheDefaultSource()
    {
        PulseDaemon &pulse = *m_pulse;
        QVERIFY(!pulse.pactl({"set-default-source", "builtin"}).isEmpty());
        qunsetenv("HALVERN_MEDIA_SOURCE");
        EngineWebRtcApi api;
        std::shared_ptr<LocalMediaStream> stream;
        try {
            stream = await(api.getUserMedia(false));
        } catch (const std::exception &error) {
            qputenv("HALVERN_MEDIA_SOURCE", "test");
            QFAIL(error.what());
        }
        qputenv("HALVERN_MEDIA_SOURCE", "test");
        QVERIFY(waitUntil([&] { return pulse.streamTargets("source-outputs", "sources") == QStringList{"builtin"}; }));
        QVERIFY(!pulse.pactl({"set-default-source", "headset"}).isEmpty());
        QVERIFY(waitUntil([&] { return pulse.streamTargets("source-outputs", "sources") == QStringList{"headset"}; },
                          1000));
        await(stream->dispose());
    }

    void outputFollowsTheDefaultSink()
    {
        PulseDaemon &pulse = *m_pulse;
        QVERIFY(!pulse.pactl({"set-default-sink", "first"}).isEmpty());
        EngineWebRtcApi api;
        SoundCall call(api);
        call.start();
        QVERIFY(waitUntil([&] { return call.audioBytes() > 0; }, 20000));
        QVERIFY(waitUntil([&] {
            return pulse.streamTargets("sink-inputs", "sinks") == QStringList{"first", "first"};
        }));
        QVERIFY(hears(pulse, "first"));
        QCOMPARE_LT(pulse.peakOf("second.monitor", 400), quiet);

        // A headset becomes the default: the call moves to it within a second.
        QElapsedTimer moving;
        moving.start();
        QVERIFY(!pulse.pactl({"set-default-sink", "second"}).isEmpty());
        QVERIFY(waitUntil(
            [&] {
                return pulse.streamTargets("sink-inputs", "sinks") == QStringList{"second", "second"};
            },
            1000));
        QCOMPARE_LT(moving.elapsed(), 1000);
        QVERIFY(hears(pulse, "second"));
        QCOMPARE_LT(pulse.peakOf("first.monitor", 400), quiet);
        QVERIFY(call.goesOn());

        // It is unplugged: the call goes back to what is left.
        const QString secondModule = pulse.moduleOf("sinks", "second");
        QVERIFY(!secondModule.isEmpty());
        QVERIFY(!pulse.pactl({"unload-module", secondModule}).isEmpty());
        QVERIFY(waitUntil([&] {
            return pulse.streamTargets("sink-inputs", "sinks") == QStringList{"first", "first"};
        }));
        QVERIFY(hears(pulse, "first"));
        QVERIFY(call.goesOn());
        QVERIFY(SoundDevices::instance().speakersFound());
        QVERIFY(!SoundDevices::instance().missingSentence());

        // No output left: the call goes on silent and says so.
        QVERIFY(!pulse.pactl({"unload-module", pulse.moduleOf("sinks", "first")}).isEmpty());
        QVERIFY(waitUntil([] { return !SoundDevices::instance().speakersFound(); }, 5000));
        QVERIFY(SoundDevices::instance().missingSentence()->startsWith("No speakers"));
        QVERIFY(call.goesOn());

        // A device comes back: the voice comes out of it again.
        QVERIFY(!pulse.pactl({"load-module", "module-null-sink", "sink_name=third"}).isEmpty());
        QVERIFY(waitUntil([] { return SoundDevices::instance().speakersFound(); }, 5000));
        QVERIFY(waitUntil([&] {
            return pulse.streamTargets("sink-inputs", "sinks") == QStringList{"third", "third"};
        }));
        QVERIFY(hears(pulse, "third"));
        QVERIFY(call.goesOn());
    }

    void cleanupTestCase()
    {
        mediaPool()->waitForDone();
        m_pulse.reset();
    }

private:
    std::unique_ptr<PulseDaemon> m_pulse;
};

QTEST_MAIN(TstSoundDevices)
#include "tst_sound_devices.moc"
