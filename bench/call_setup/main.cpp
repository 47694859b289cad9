// Calls between two controllers in this process, on the machine's own address
// with test sources, measured the way the browser reference measures its
// calls (bench/call_side_by_side.py runs both):
//
//  - `calls` calls, each timed from the callee's start (its user's accept) to
//    each side's connected state and first remote frame in the frame
//    registry, the caller having got ready while it rang, as the application
//    does; the first call of the process is reported apart;
//  - the set-up step by step: medians of the time from the callee's start to
//    each step of each side ("call.setup" lines and the first frame shown);
//  - then one call held for `hold` seconds after 3 s of settling: CPU seconds
//    per second of call for the process and per thread (/proc/self/task),
//    resident and proportional memory, frames reaching the GUI thread.
//
//   bench_call_setup [--calls 10] [--hold 10] [--size 640x480] [--fps 20] [--json FILE]

#include "call/call_controller.h"
#include "call/engine_webrtc_api.h"
#include "call/setup_timeline.h"
#include "common/event_loop.h"
#include "common/inspected_api.h"
#include "common/figures.h"
#include "common/process_usage.h"
#include "core/log.h"
#include "frame_registry.h"
#include "setup_timeline_reader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace halvern;

namespace {

// Times for one side of one call, in ms from the moment the callee starts; -1 means the state or
// frame has not been seen yet, and the call only counts as complete once all four times on both
// sides are at least 0.
struct Side {
    double connectedMs = -1;
    double firstFrameMs = -1;
    // Bumped by the frameAvailable handler in runCall for every frame of this side's remote
    // texture; measureHold reads it before and after to get a rate.
    int frames = 0; // remote frames announced to the GUI thread
};

// Filled only by measureHold, so calls run without a hold keep every figure at zero.
struct Hold {
    double seconds = 0;
    double cpuPerSecond = 0;
    // Rows come from perThread: threads sharing a name are summed into one row labelled with their
    // count.
    std::vector<std::pair<QString, double>> threads; // name (thread count), CPU-s/s; costliest first
    // Process CPU not accounted for by threads still alive at the end of the hold, clamped at
    // zero.
    double endedThreadsPerSecond = 0;                // threads that ended during the hold
    double rssMeanMb = 0;
    double rssMaxMb = 0;
    double pssMeanMb = 0;
    double callerFps = 0;
    double calleeFps = 0;
};

struct CallResult {
    Side caller;
    Side callee;
    bool complete = false;
    Hold hold;
};

// CPU-s/s of each thread name over `seconds`, the threads of one name added up.
std::vector<std::pair<QString, double>> perThread(const QHash<qint64, bench::ThreadTime> &before,
                                                  const QHash<qint64, bench::ThreadTime> &after, double seconds)
{
    // Per thread name: how many threads carry it, and their summed CPU seconds over the hold.
    QHash<QString, std::pair<int, double>> byName;
    // Only threads present in `after` are walked, so a thread that ended during the hold adds
    // nothing here; measureHold derives that share from the process total instead.
    for (auto it = after.begin(); it != after.end(); ++it) {
        auto &entry = byName[it->name];
        entry.first += 1;
        entry.second += it->seconds - before.value(it.key()).seconds;
    }
    std::vector<std::pair<QString, double>> rows;
    for (auto it = byName.begin(); it != byName.end(); ++it) {
        // Three threads named "worker" become one row "worker (3)"; a name held by one thread
        // stays bare.
        const QString label =
            it.value().first > 1 ? QStringLiteral("%1 (%2)").arg(it.key()).arg(it.value().first) : it.key();
        rows.emplace_back(label, it.value().second / seconds);
    }
    // Costliest first, which is the order main prints and writes them.
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return rows;
}

// Measures the running call for `seconds`.
Hold measureHold(int seconds, const Side &caller, const Side &callee)
{
    Hold hold;
    std::vector<double> rss;
    std::vector<double> pss;
    // Memory is sampled once a second for as long as bench::pause keeps the timer firing, so a 10
    // s hold gives about ten samples.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        rss.push_back(bench::residentMegabytes());
        pss.push_back(bench::proportionalMegabytes());
    });
    // Snapshots of the frame counters; the Sides are still updated through the references held by
    // runCall's handlers, so the differences at the end are the frames of the hold alone.
    const int callerFrames = caller.frames;
    const int calleeFrames = callee.frames;
    const auto threadsBefore = bench::threadTimes();
    const double cpuBefore = bench::processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    sampler.start(1000);
    bench::pause(seconds * 1000);
    // Process CPU is read just before the per-thread times, so the two totals differ by the small
    // gap between the reads.
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    const auto threadsAfter = bench::threadTimes();
    // Rates divide by the measured time, not by `seconds`, because the pause can overrun.
    hold.seconds = double(clock.nsecsElapsed()) / 1e9;

    hold.cpuPerSecond = cpu / hold.seconds;
    hold.threads = perThread(threadsBefore, threadsAfter, hold.seconds);
    double live = 0;
    for (const auto &row : hold.threads)
        live += row.second;
    // With 0.80 CPU-s/s for the process and 0.72 summed over live threads, 0.08 is put down to
    // ended threads; the clamp catches a negative difference from the reads not being taken at the
    // same instant.
    hold.endedThreadsPerSecond = std::max(0.0, hold.cpuPerSecond - live);
    // Mean taken term by term; with no samples the loop body never runs and the mean stays 0.
    for (double mb : rss)
        hold.rssMeanMb += mb / double(rss.size());
    hold.rssMaxMb = bench::maximum(rss);
    for (double mb : pss)
        hold.pssMeanMb += mb / double(pss.size());
    hold.callerFps = (caller.frames - callerFrames) / hold.seconds;
    hold.calleeFps = (callee.frames - calleeFrames) / hold.seconds;
    return hold;
}

// One call between two controllers; with `holdSeconds` the connected call is
// kept for 3 s of settling and then measured.
CallResult runCall(bench::SetupTimelineReader &timeline, int holdSeconds)
{
    // Opens a new call in the timeline; its zero is set later by setOrigin, at the callee's start.
    timeline.beginCall(setupClockMs());
    testing::InspectedApi callerApi;
    testing::InspectedApi calleeApi;
    QObject relay;
    std::unique_ptr<CallController> caller;
    std::unique_ptr<CallController> callee;
    // Each controller's outgoing messages go to the other one through a queued call on `relay`, so
    // handleMessage runs on a later turn of the event loop and never inside the sender's own call.
    // The unique_ptr is captured by reference because `callee` is still empty when the caller's
    // relay is built.
    const auto relayTo = [&relay](std::unique_ptr<CallController> &peer) {
        return [&relay, &peer](const SignalingMessage &message) {
            QMetaObject::invokeMethod(
                &relay, [&peer, message] { peer->handleMessage(message); }, Qt::QueuedConnection);
        };
    };
    caller = std::make_unique<CallController>(callerApi, QList<IceServer>(), relayTo(callee));
    callee = std::make_unique<CallController>(calleeApi, QList<IceServer>(), relayTo(caller));

    CallResult result;
    QElapsedTimer clock;
    // Milliseconds since `clock`, which is started only just before the callee starts.
    const auto now = [&clock] { return double(clock.nsecsElapsed()) / 1e6; };
    const auto watch = [&](CallController &controller, Side &side, bool isCaller) {
        // Records only the first time the controller reports the connected state; later changes
        // leave the time alone.
        controller.onChanged = [&controller, &side, now] {
            if (side.connectedMs < 0 && controller.peerConnectionState() == PeerConnectionState::connected)
                side.connectedMs = now();
        };
        // frameAvailable fires for every texture in the registry, so each handler keeps only
        // frames of its own controller's remote renderer. Using `relay` as the context drops the
        // connection when runCall returns.
        QObject::connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, &relay,
                         [&controller, &side, &timeline, isCaller, now](qint64 texture) {
                             const auto renderer = controller.remoteRenderer();
                             if (!renderer || renderer->textureId() != texture)
                                 return;
                             if (side.firstFrameMs < 0) {
                                 side.firstFrameMs = now();
                                 // Also enters the first frame as a step of the timeline, so it
                                 // appears in the step-by-step medians.
                                 timeline.mark(isCaller, QStringLiteral("first-frame-shown"), setupClockMs());
                             }
                             ++side.frames;
                         });
    };
    watch(*caller, result.caller, true);
    watch(*callee, result.callee, false);

    // The caller gets ready while it rings, as the application does when a
    // call is placed; a person takes longer to accept than that.
    const QFuture<void> prepared = caller->prepare();
    // Preparation finishes before the origin is set, so none of its time appears in the measured
    // figures.
    bench::waitFor([&] { return prepared.isFinished(); });
    // Timeline origin and `clock` start together, right before the callee starts, so both clocks
    // measure from the same point.
    timeline.setOrigin(setupClockMs());
    clock.start();
    callee->start(false); // the user accepts
    caller->start(true);  // the server reports the acceptance
    const auto complete = [&] {
        return result.caller.firstFrameMs >= 0 && result.callee.firstFrameMs >= 0 && result.caller.connectedMs >= 0
               && result.callee.connectedMs >= 0;
    };
    // Gives the call 15 s; a call still missing a time after that is kept but marked incomplete.
    result.complete = bench::waitFor(complete, 15000);

    // Only a complete call is held, and only after 3 s so that start-up work has died down.
    if (holdSeconds > 0 && result.complete) {
        bench::pause(3000);
        result.hold = measureHold(holdSeconds, result.caller, result.callee);
    }

    // Both stops are started before waiting, so the two shut down at the same time.
    const QFuture<void> callerStopped = caller->stop();
    const QFuture<void> calleeStopped = callee->stop();
    bench::waitFor([&] { return callerStopped.isFinished() && calleeStopped.isFinished(); });
    // The timeline gets the number of every connection each side's api made, caller first, then
    // callee.
    for (const auto &seam : callerApi.connections)
        timeline.addConnection(true, seam->number());
    for (const auto &seam : calleeApi.connections)
        timeline.addConnection(false, seam->number());
    return result;
}

// Defaults match those shown in parseOptions' help.
struct Options {
    int calls = 10;
    int hold = 10;
    QByteArray size = "640x480";
    int fps = 20;
    QString json;
};

Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("calls"), QStringLiteral("Calls timed; the first apart."), QStringLiteral("n"),
         QStringLiteral("10")},
        {QStringLiteral("hold"), QStringLiteral("Seconds the held call is measured."), QStringLiteral("s"),
         QStringLiteral("10")},
        {QStringLiteral("size"), QStringLiteral("Test source size."), QStringLiteral("WxH"), QStringLiteral("640x480")},
        {QStringLiteral("fps"), QStringLiteral("Test source frame rate."), QStringLiteral("n"), QStringLiteral("20")},
        {QStringLiteral("json"), QStringLiteral("Also write the figures to this file."), QStringLiteral("file")},
    });
    parser.process(app);
    Options options;
    // A non-numeric value reads as 0 and is raised to the floor: calls to 2, so at least one call
    // follows the first; hold to 1 s. fps is kept within 1 to 60, e.g. 120 becomes 60. The size is
    // passed on unchecked.
    options.calls = std::max(2, parser.value(QStringLiteral("calls")).toInt());
    options.hold = std::max(1, parser.value(QStringLiteral("hold")).toInt());
    options.size = parser.value(QStringLiteral("size")).toLatin1();
    options.fps = std::clamp(parser.value(QStringLiteral("fps")).toInt(), 1, 60);
    options.json = parser.value(QStringLiteral("json"));
    return options;
}

// min, median and max of a list that must not be empty, since the min_element result is
// dereferenced.
QJsonObject figures(const std::vector<double> &values)
{
    return {{QStringLiteral("min"), *std::min_element(values.begin(), values.end())},
            {QStringLiteral("median"), bench::median(values)},
            {QStringLiteral("max"), bench::maximum(values)}};
}

// Same three figures as one aligned text row; the list must not be empty either.
void printFigures(const char *label, const std::vector<double> &values)
{
    std::printf("  %-38s min %7.1f  median %7.1f  max %7.1f\n", label, *std::min_element(values.begin(), values.end()),
                bench::median(values), bench::maximum(values));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(app);
    // Set after parsing but before any engine object is built, so every engine in the process sees
    // the test source at the chosen size and rate.
    qputenv("HALVERN_MEDIA_SOURCE", "test");
    qputenv("HALVERN_TEST_VIDEO_SIZE", options.size);
    qputenv("HALVERN_TEST_VIDEO_RATE", QByteArray::number(options.fps));
    if (qEnvironmentVariableIsEmpty("GST_AUDIOSINK"))
        qputenv("GST_AUDIOSINK", "fakesink");
    bench::SetupTimelineReader timeline;

    // Start-up builds the adapter long before the first call; give its
    // warm-up the same head start.
    const EngineWebRtcApi warmUp;
    // Lets the warm-up run for a second before the first timed call.
    bench::pause(1000);

    std::vector<CallResult> calls;
    for (int i = 0; i < options.calls; ++i) {
        // Timed calls are not held; one second separates them.
        calls.push_back(runCall(timeline, 0));
        bench::pause(1000);
    }
    // The held call is one call on top of `calls` and is kept out of the timing statistics.
    const CallResult held = runCall(timeline, options.hold);

    std::vector<double> callerConnected, calleeConnected, callerFrame, calleeFrame, later;
    int incomplete = 0;
    // Starts at 1 because the first call of the process is reported on its own; incomplete calls
    // are counted and skipped.
    for (size_t i = 1; i < calls.size(); ++i) {
        const CallResult &call = calls[i];
        if (!call.complete) {
            ++incomplete;
            continue;
        }
        callerConnected.push_back(call.caller.connectedMs);
        calleeConnected.push_back(call.callee.connectedMs);
        callerFrame.push_back(call.caller.firstFrameMs);
        calleeFrame.push_back(call.callee.firstFrameMs);
        // The time until both sides have video: e.g. caller 210 ms and callee 245 ms gives 245.
        later.push_back(std::max(call.caller.firstFrameMs, call.callee.firstFrameMs));
    }
    // All five lists grow together, so a non-empty callerFrame means every list passed to
    // printFigures and figures below has values.
    if (callerFrame.empty() || !held.complete) {
        std::fprintf(stderr, "calls did not complete\n");
        return 1;
    }

    std::printf("test source %s at %d fps; ms from the callee's start\n", options.size.constData(), options.fps);
    std::printf("first call of the process: connected caller %.1f callee %.1f, first remote frame caller %.1f "
                "callee %.1f\n",
                calls[0].caller.connectedMs, calls[0].callee.connectedMs, calls[0].caller.firstFrameMs,
                calls[0].callee.firstFrameMs);
    std::printf("%zu calls after the first (%d incomplete):\n", callerFrame.size(), incomplete);
    printFigures("connected, caller", callerConnected);
    printFigures("connected, callee", calleeConnected);
    printFigures("first remote frame, caller", callerFrame);
    printFigures("first remote frame, callee", calleeFrame);
    printFigures("first remote frame, the later side", later);
    const auto steps = timeline.steps(1);
    QJsonObject timelineJson;
    std::printf("set-up step by step, median ms from the callee's start:\n  %-22s %8s %8s\n", "step", "caller",
                "callee");
    // Steps are printed in the timeline's own order; a step with no medians is left out.
    for (const QString &step : timeline.order()) {
        const auto found = steps.find(step);
        if (found == steps.end())
            continue;
        QJsonObject sides;
        QByteArray cells;
        for (const char *side : {"caller", "callee"}) {
            const auto values = found->second.find(QString::fromLatin1(side));
            if (values == found->second.end()) {
                // Nine spaces stand in for a missing side: one separator plus the width of eight,
                // so e.g. 123.4 prints as " " followed by "   123.4" and the columns stay aligned.
                cells += QByteArray(9, ' ');
                continue;
            }
            sides.insert(QString::fromLatin1(side), bench::median(values->second));
            cells += QByteArray(" ") + QByteArray::number(bench::median(values->second), 'f', 1).rightJustified(8);
        }
        timelineJson.insert(step, sides);
        std::printf("  %-22s%s\n", qPrintable(step), cells.constData());
    }

    const Hold &hold = held.hold;
    std::printf("held call, %.1f s after 3 s of settling:\n", hold.seconds);
    std::printf("  CPU %.3f CPU-s/s (both ends); RSS mean %.1f MB, max %.1f MB; PSS mean %.1f MB\n", hold.cpuPerSecond,
                hold.rssMeanMb, hold.rssMaxMb, hold.pssMeanMb);
    std::printf("  remote frames at the GUI thread: caller %.1f/s, callee %.1f/s\n", hold.callerFps, hold.calleeFps);
    std::printf("  per thread (CPU-s/s):\n");
    // Threads under 0.001 CPU-s/s are left out of the printed table but still go into the JSON.
    for (const auto &[name, seconds] : hold.threads) {
        if (seconds >= 0.001)
            std::printf("    %-30s %.3f\n", qPrintable(name), seconds);
    }
    std::printf("    %-30s %.3f\n", "(threads that ended)", hold.endedThreadsPerSecond);

    if (!options.json.isEmpty()) {
        QJsonObject threads;
        for (const auto &[name, seconds] : hold.threads)
            threads.insert(name, seconds);
        // In the JSON, keys starting with A are caller figures and those starting with B are
        // callee figures.
        const QJsonObject out{
            {QStringLiteral("size"), QString::fromLatin1(options.size)},
            {QStringLiteral("fps"), options.fps},
            {QStringLiteral("calls"), int(callerFrame.size())},
            {QStringLiteral("incomplete"), incomplete},
            {QStringLiteral("first_call"), QJsonObject{{QStringLiteral("A_connected"), calls[0].caller.connectedMs},
                                                       {QStringLiteral("B_connected"), calls[0].callee.connectedMs},
                                                       {QStringLiteral("A_frame"), calls[0].caller.firstFrameMs},
                                                       {QStringLiteral("B_frame"), calls[0].callee.firstFrameMs}}},
            {QStringLiteral("A_connected"), figures(callerConnected)},
            {QStringLiteral("B_connected"), figures(calleeConnected)},
            {QStringLiteral("A_frame"), figures(callerFrame)},
            {QStringLiteral("B_frame"), figures(calleeFrame)},
            {QStringLiteral("later_frame"), figures(later)},
            {QStringLiteral("timeline"), timelineJson},
            {QStringLiteral("hold"),
             QJsonObject{{QStringLiteral("seconds"), hold.seconds},
                         {QStringLiteral("cpu_s_per_s"), hold.cpuPerSecond},
                         {QStringLiteral("ended_threads_cpu_s_per_s"), hold.endedThreadsPerSecond},
                         {QStringLiteral("rss_mb_mean"), hold.rssMeanMb},
                         {QStringLiteral("rss_mb_max"), hold.rssMaxMb},
                         {QStringLiteral("pss_mb_mean"), hold.pssMeanMb},
                         {QStringLiteral("A_fps"), hold.callerFps},
                         {QStringLiteral("B_fps"), hold.calleeFps},
                         {QStringLiteral("cpu_by_thread"), threads}}},
        };
        QFile file(options.json);
        // An unopenable file and a failed write both end the run with status 1.
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(out).toJson()) < 0) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(options.json));
            return 1;
        }
    }
    return 0;
}
