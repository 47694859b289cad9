// Echo cancellation measured on one call side's own voice paths: the far
// end's speech goes through the playback path while the microphone hears it
// back, delayed and attenuated, alone or with a quieter near-end talker.
// The pipeline knows when the speakers play (its latency); the microphone's
// audio reaches the canceller a little after it was heard.

#include "common/voice_rig.h"

#include <QTest>

#include <algorithm>
#include <cmath>

using namespace halvern::testing;

namespace {

// The canceller adapts during the first seconds; measure after them.
constexpr std::size_t adapted = 3 * voiceRate;
// The near end starts talking while the far end still talks, and goes on after it.
constexpr std::size_t nearStart = 8 * voiceRate;
constexpr double nearGain = 0.25;
// Capture buffering: captured audio reaches the call's pipeline this late.
constexpr int captureLagMs = 20;

const Samples &farTalker()
{
    static const Samples samples = decodeVoice(QFINDTESTDATA("data/far_talker.flac"));
    return samples;
}

const Samples &nearTalker()
{
    static const Samples samples = decodeVoice(QFINDTESTDATA("data/near_talker.flac"));
    return samples;
}

// Whole 10 ms frames, half a second beyond both talkers.
std::size_t callLength()
{
    return (std::max(farTalker().size(), nearStart + nearTalker().size()) + voiceRate / 2) / voiceFrame * voiceFrame;
}

struct Call {
    Samples far;
    Samples echo;
    std::size_t length;
};

Call callWithEcho(int delayMs, double gain)
{
    const std::size_t length = callLength();
    return {placed(farTalker(), 0, 1.0, length),
            placed(farTalker(), std::size_t(delayMs) * voiceRate / 1000, gain, length), length};
}

double frameEnergy(const Samples &samples, std::size_t frame)
{
    double sum = 0;
    for (std::size_t i = frame * voiceFrame; i < (frame + 1) * voiceFrame && i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return sum;
}

// Whether each 10 ms frame of `talker` is no quieter than 30 dB below its loudest.
std::vector<bool> talking(const Samples &talker)
{
    const std::size_t frames = talker.size() / voiceFrame;
    double loudest = 0;
    for (std::size_t frame = 0; frame < frames; ++frame)
        loudest = std::max(loudest, frameEnergy(talker, frame));
    std::vector<bool> active(frames);
    for (std::size_t frame = 0; frame < frames; ++frame)
        active[frame] = frameEnergy(talker, frame) > 0 && frameEnergy(talker, frame) >= loudest / 1000;
    return active;
}

// The frames from `from` on in which `talker` talks and `other` does or does not.
std::vector<std::size_t> framesOf(const Samples &talker, std::size_t from, const Samples &other, bool otherTalks)
{
    const std::vector<bool> mine = talking(talker);
    const std::vector<bool> theirs = talking(other);
    std::vector<std::size_t> frames;
    for (std::size_t frame = from / voiceFrame; frame < mine.size(); ++frame) {
        if (mine[frame] && theirs[frame] == otherTalks)
            frames.push_back(frame);
    }
    return frames;
}

double energyIn(const Samples &samples, const std::vector<std::size_t> &frames)
{
    double sum = 1; // no division by zero for perfect silence
    for (const std::size_t frame : frames)
        sum += frameEnergy(samples, frame);
    return sum;
}

double decibels(double ratio)
{
    return 10 * std::log10(ratio);
}

} // namespace

class TstCallVoice : public QObject {
    Q_OBJECT

private slots:
    void echoIsRemoved_data();
    void echoIsRemoved();
    void nearEndSurvives_data();
    void nearEndSurvives();
    void cleanupTestCase() { gst_deinit(); }
};

void TstCallVoice::echoIsRemoved_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<double>("gain");
    QTest::newRow("50 ms, -6 dB") << 50 << 0.5;
    QTest::newRow("100 ms, -10 dB") << 100 << 0.316;
    QTest::newRow("150 ms, -3 dB") << 150 << 0.7;
}

// Echo return loss enhancement: how much quieter the echo reaches the encoder.
void TstCallVoice::echoIsRemoved()
{
    QFETCH(int, delayMs);
    QFETCH(double, gain);
    const Call call = callWithEcho(delayMs, gain);
    const std::vector<std::size_t> frames = framesOf(call.echo, adapted, Samples(call.length, 0), false);
    QVERIFY(frames.size() > 300);

    VoiceRig plain(false);
    const Samples unprocessed = plain.run(call.far, call.echo);
    VoiceRig processed(true, delayMs - captureLagMs);
    const Samples cancelled = processed.run(call.far, call.echo);
    QCOMPARE(unprocessed.size(), call.length);
    QCOMPARE(cancelled.size(), call.length);

    const double erleOff = decibels(energyIn(call.echo, frames) / energyIn(unprocessed, frames));
    const double erleOn = decibels(energyIn(call.echo, frames) / energyIn(cancelled, frames));
    qInfo("ERLE without processing %.1f dB, with processing %.1f dB", erleOff, erleOn);
    QVERIFY2(erleOn >= 20, qPrintable(QString::number(erleOn)));
    QVERIFY(std::abs(erleOff) < 0.1);
}

void TstCallVoice::nearEndSurvives_data()
{
    echoIsRemoved_data();
}

// The near end reaches the encoder as loud as when it talks through the same
// processing (gain control included) without any far end: fully once the far
// end is silent, and still audibly while both talk.
void TstCallVoice::nearEndSurvives()
{
    QFETCH(int, delayMs);
    QFETCH(double, gain);
    const Call call = callWithEcho(delayMs, gain);
    const Samples near = placed(nearTalker(), nearStart, nearGain, call.length);
    const std::vector<std::size_t> bothTalk = framesOf(near, nearStart, call.echo, true);
    const std::vector<std::size_t> nearTalks = framesOf(near, nearStart, call.echo, false);
    QVERIFY(bothTalk.size() > 100);
    QVERIFY(nearTalks.size() > 100);

    VoiceRig alone(true, delayMs - captureLagMs);
    const Samples nearAlone = alone.run(Samples(call.length, 0), near);
    VoiceRig both(true, delayMs - captureLagMs);
    const Samples conversation = both.run(call.far, mixed(call.echo, near));

    const double afterFar = decibels(energyIn(conversation, nearTalks) / energyIn(nearAlone, nearTalks));
    const double whileFar = decibels(energyIn(conversation, bothTalk) / energyIn(nearAlone, bothTalk));
    qInfo("near end against talking alone: %+.1f dB while the far end talks, %+.1f dB after", whileFar, afterFar);
    QVERIFY2(std::abs(afterFar) <= 3, qPrintable(QString::number(afterFar)));
    QVERIFY2(whileFar >= -10, qPrintable(QString::number(whileFar)));
}

QTEST_GUILESS_MAIN(TstCallVoice)
#include "tst_call_voice.moc"
