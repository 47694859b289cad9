// What voice processing costs one call side: the CPU time its capture and
// playback paths take per second of call with and without processing, and
// how much later the processed voice reaches the encoder. The paths run on
// committed speech (a far-end talker with its echo, a near-end talker), as
// fast as the machine goes, in the calling thread.
//
//   bench_voice_processing [runs]   (default 5)

#include "common/figures.h"
#include "common/voice_rig.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace halvern;
using namespace halvern::testing;
using bench::median;

namespace {

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Cost {
    double cpuPerSecond = 0;   // CPU-s per second of audio
    double wallPerFrameMs = 0; // per 10 ms step of both paths
};

Cost measure(bool processing, const Samples &far, const Samples &microphone)
{
    VoiceRig rig(processing);
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuSeconds();
    rig.run(far, microphone);
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double seconds = double(far.size()) / voiceRate;
    return {cpu / seconds, double(wall.nsecsElapsed()) / 1e6 / (seconds * 100)};
}

// The lag, in samples, at which `out` matches `in` best.
int delayOf(const Samples &in, const Samples &out)
{
    int best = 0;
    double bestScore = -1;
    for (int lag = 0; lag <= voiceFrame * 2; ++lag) {
        double score = 0;
        for (std::size_t i = 0; i + std::size_t(lag) < out.size() && i < in.size(); ++i)
            score += double(in[i]) * out[i + std::size_t(lag)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QString data = QStringLiteral(HALVERN_VOICE_DATA);
    const Samples farTalker = decodeVoice(data + "/far_talker.flac");
    const Samples nearTalker = decodeVoice(data + "/near_talker.flac");
    const std::size_t length = farTalker.size();
    const Samples far = placed(farTalker, 0, 1.0, length);
    const Samples near = placed(nearTalker, 5 * voiceRate, 0.15, length);
    const Samples microphone = mixed(placed(farTalker, voiceRate / 10, 0.5, length), near);

    std::vector<double> cpuOn, cpuOff, wallOn, wallOff;
    for (int run = 0; run < runs; ++run) {
        const Cost off = measure(false, far, microphone);
        const Cost on = measure(true, far, microphone);
        cpuOff.push_back(off.cpuPerSecond);
        cpuOn.push_back(on.cpuPerSecond);
        wallOff.push_back(off.wallPerFrameMs);
        wallOn.push_back(on.wallPerFrameMs);
    }
    std::printf("%.1f s of speech per run, %d runs, medians:\n", double(length) / voiceRate, runs);
    std::printf("CPU-s per second of call, one side: without %.4f, with %.4f, added %.4f\n", median(cpuOff),
                median(cpuOn), median(cpuOn) - median(cpuOff));
    std::printf("time per 10 ms frame, both paths: without %.3f ms, with %.3f ms\n", median(wallOff), median(wallOn));

    // Near end alone: the processed voice against the microphone's.
    VoiceRig rig(true);
    const Samples processed = rig.run(Samples(length, 0), near);
    const int lag = delayOf(near, processed);
    std::printf("processed voice lags the microphone by %d samples (%.2f ms)\n", lag, lag * 1000.0 / voiceRate);
    return 0;
}
