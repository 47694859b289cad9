// Call set-up on loopback with test sources: time from the callee's start (its
// user's accept) to the first decoded remote video frame on each side, and the
// CPU time both ends spend per second of call.
//
//   bench_call_setup [calls]   (default 10; HALVERN_MEDIA_SOURCE=test is set here)

#include "call/call_controller.h"
#include "call/engine_webrtc_api.h"
#include "common/event_loop.h"
#include "core/log.h"
#include "frame_registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace halvern;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void waitFor(QFuture<void> future)
{
    bench::waitFor([&] { return future.isFinished(); });
}

struct CallResult {
    double calleeFirstFrameMs = -1; // the callee sees the caller
    double callerFirstFrameMs = -1;
    double connectedMs = -1; // both ends report connected
    double cpuPerSecond = 0;
};

// One call between two controllers in this process; `holdMs` of connected
// call time are measured for CPU use.
CallResult runCall(EngineWebRtcApi &api, int holdMs)
{
    QObject relay;
    std::unique_ptr<CallController> caller;
    std::unique_ptr<CallController> callee;
    const auto relayTo = [&relay](std::unique_ptr<CallController> &peer) {
        return [&relay, &peer](const SignalingMessage &message) {
            QMetaObject::invokeMethod(&relay, [&peer, message] { peer->handleMessage(message); }, Qt::QueuedConnection);
        };
    };
    caller = std::make_unique<CallController>(api, QList<IceServer>(), relayTo(callee));
    callee = std::make_unique<CallController>(api, QList<IceServer>(), relayTo(caller));

    CallResult result;
    QElapsedTimer clock;
    const auto firstFrame = [&](CallController &controller, double &at) {
        return QObject::connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, &relay,
                                [&controller, &at, &clock](qint64 texture) {
                                    const auto renderer = controller.remoteRenderer();
                                    if (at < 0 && renderer && renderer->textureId() == texture)
                                        at = double(clock.nsecsElapsed()) / 1e6;
                                });
    };
    const auto noteConnected = [&] {
        if (result.connectedMs < 0 && caller->peerConnectionState() == PeerConnectionState::connected
            && callee->peerConnectionState() == PeerConnectionState::connected)
            result.connectedMs = double(clock.nsecsElapsed()) / 1e6;
    };
    caller->onChanged = noteConnected;
    callee->onChanged = noteConnected;
    firstFrame(*callee, result.calleeFirstFrameMs);
    firstFrame(*caller, result.callerFirstFrameMs);

    clock.start();
    callee->start(false); // the user accepts
    caller->start(true);  // the server reports the acceptance
    bench::waitFor([&] { return result.calleeFirstFrameMs >= 0 && result.callerFirstFrameMs >= 0; });

    const double cpuBefore = cpuSeconds();
    QElapsedTimer held;
    held.start();
    bench::pause(holdMs);
    result.cpuPerSecond = (cpuSeconds() - cpuBefore) / (double(held.nsecsElapsed()) / 1e9);

    const QFuture<void> callerStopped = caller->stop();
    const QFuture<void> calleeStopped = callee->stop();
    waitFor(callerStopped);
    waitFor(calleeStopped);
    return result;
}

void printFigures(const char *label, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::printf("%-34s min %7.1f  median %7.1f  max %7.1f\n", label, values.front(), median, values.back());
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("HALVERN_MEDIA_SOURCE", "test");
    if (qEnvironmentVariableIsEmpty("GST_AUDIOSINK"))
        qputenv("GST_AUDIOSINK", "fakesink");
    QCoreApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    EngineWebRtcApi api;
    // Start-up builds the adapter long before the first call; give its
    // certificate warm-up the same head start.
    bench::pause(1000);
    const CallResult first = runCall(api, 500);
    std::printf("first call of the process: callee %.1f ms, caller %.1f ms\n", first.calleeFirstFrameMs,
                first.callerFirstFrameMs);

    std::vector<double> callee, caller, both, connected, cpu;
    for (int i = 0; i < calls; ++i) {
        const CallResult result = runCall(api, 1000);
        callee.push_back(result.calleeFirstFrameMs);
        caller.push_back(result.callerFirstFrameMs);
        connected.push_back(result.connectedMs);
        both.push_back(std::max(result.calleeFirstFrameMs, result.callerFirstFrameMs));
        cpu.push_back(result.cpuPerSecond * 1000);
    }
    std::printf("%d calls after the first (ms from the callee's start):\n", calls);
    printFigures("both ends connected", connected);
    printFigures("first remote frame at the callee", callee);
    printFigures("first remote frame at the caller", caller);
    printFigures("both sides have a frame", both);
    printFigures("CPU ms per second of call (both)", cpu);
    return 0;
}
