// The send-side rate control, key frame gate and media watchdog as pure logic,
// driven by scripted receiver reports on a made-up clock.

#include "call/bitrate_controller.h"
#include "call/media_watchdog.h"

#include <QTest>

#include <vector>

using namespace halvern::engine;

Q_DECLARE_METATYPE(std::vector<double>)

namespace {

// Feeds one report a second with `loss` and `roundTrip`, `seconds` times.
SendTargets run(BitrateController &controller, double &clock, int seconds, double loss,
                std::optional<double> roundTrip = 40)
{
    SendTargets targets = controller.targets();
    for (int i = 0; i < seconds; ++i)
        targets = controller.report({loss, roundTrip}, clock += 1);
    return targets;
}

// A controller past its quick start: a queue showed once, on a 40 ms path.
BitrateController settled()
{
    BitrateController controller(640, 480, 30);
    controller.report({0, 40}, 1);
    controller.report({0, 140}, 2);
    return controller;
}

// A link with a 250 ms drop-tail queue on a 40 ms path, and random loss of
// its own: what the far end reports after a second of sending at `sentBps`.
class DropTailLink {
public:
    DropTailLink(double linkBps, std::vector<double> randomLoss) : m_linkBps(linkBps), m_randomLoss(randomLoss) {}

    LinkReport second(double sentBps)
    {
        m_queuedBits = std::max(0.0, m_queuedBits + sentBps - m_linkBps);
        const double dropped = std::max(0.0, m_queuedBits - m_linkBps * 0.25);
        m_queuedBits -= dropped;
        m_dropped = dropped / sentBps;
        const double random = m_randomLoss[m_seconds++ % m_randomLoss.size()];
        return {m_dropped + random, 40 + m_queuedBits / m_linkBps * 1000};
    }
    double dropped() const { return m_dropped; } // by the queue, in the last second

private:
    double m_linkBps;
    std::vector<double> m_randomLoss;
    double m_queuedBits = 0;
    double m_dropped = 0;
    std::size_t m_seconds = 0;
};

} // namespace

class TstSendControl : public QObject {
    Q_OBJECT

private slots:
    void lossRules_data();
    void lossRules();
    void linkLossIsNotCongestion_data();
    void linkLossIsNotCongestion();
    void queueBuildingBacksOff();
    void boundsHold();
    void settlesUnderALink_data();
    void settlesUnderALink();
    void startFitsTheLink_data();
    void startFitsTheLink();
    void startNeedsARecentRoundTrip();
    void formatFollowsBudget();
    void silenceCuts();
    void requestedLoss();
    void keyFrameGate();
    void watchdog_data();
    void watchdog();
};

void TstSendControl::lossRules_data()
{
    QTest::addColumn<double>("loss");
    QTest::addColumn<double>("factor"); // on the estimate after one report a second later
    QTest::newRow("no loss grows 8 %") << 0.0 << 1.08;
    QTest::newRow("1.9 % still grows") << 0.019 << 1.08;
    QTest::newRow("2 % holds") << 0.02 << 1.0;
    QTest::newRow("10 % holds") << 0.10 << 1.0;
    QTest::newRow("20 % cuts 10 %") << 0.20 << 0.90;
    QTest::newRow("60 % cuts 30 %") << 0.60 << 0.70;
    QTest::newRow("all lost halves") << 1.0 << 0.5;
}

void TstSendControl::lossRules()
{
    QFETCH(double, loss);
    QFETCH(double, factor);
    BitrateController controller = settled();
    const int before = controller.report({0, 40}, 10).estimateBps; // a clean link so far
    const int after = controller.report({loss, 40}, 11).estimateBps;
    QVERIFY2(qAbs(after - before * factor) <= 1, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
}

// Loss the link has whatever is sent (a lossy radio hop) against loss from
// sending too much: only the second brings the estimate down.
void TstSendControl::linkLossIsNotCongestion_data()
{
    QTest::addColumn<std::vector<double>>("losses");
    QTest::addColumn<double>("queuedMs"); // round trip above the path's own, from the fourth second
    QTest::addColumn<bool>("holds");
    const std::vector<double> around10{0.07, 0.13, 0.10, 0.12, 0.08, 0.14, 0.09, 0.11};
    QTest::newRow("10 % random, no queue") << around10 << 0.0 << true;
    QTest::newRow("3 % random, no queue") << std::vector<double>{0.01, 0.05, 0.03, 0.04, 0.02} << 0.0 << true;
    QTest::newRow("10 % random, a queue building") << around10 << 150.0 << false;
    QTest::newRow("30 %, no queue") << std::vector<double>{0.28, 0.32, 0.30} << 0.0 << false;
}

void TstSendControl::linkLossIsNotCongestion()
{
    QFETCH(std::vector<double>, losses);
    QFETCH(double, queuedMs);
    QFETCH(bool, holds);
    BitrateController controller(640, 480, 30);
    const std::vector<double> jitter{0, 15, 5, 20, 10};
    for (int second = 1; second <= 30; ++second) {
        const double roundTrip = 160 + jitter[second % jitter.size()] + (second > 3 ? queuedMs : 0);
        controller.report({losses[second % losses.size()], roundTrip}, second);
    }
    const int estimate = controller.targets().estimateBps;
    if (holds)
        QVERIFY2(estimate >= BitrateController::startBps, qPrintable(QString::number(estimate)));
    else
        QVERIFY2(estimate <= BitrateController::startBps / 2, qPrintable(QString::number(estimate)));
}

void TstSendControl::queueBuildingBacksOff()
{
    BitrateController controller = settled();
    double clock = 2;
    run(controller, clock, 3, 0, 40); // the path's own round trip: 40 ms
    const int grown = controller.targets().estimateBps;
    const int backedOff = run(controller, clock, 1, 0, 170).estimateBps; // 130 ms queued, no loss yet
    QVERIFY(qAbs(backedOff - grown * 0.85) <= 1);
    const int cut = controller.targets().estimateBps;
    QCOMPARE(run(controller, clock, 1, 0, 110).estimateBps, cut); // 70 ms queued: neither cut nor growth
    QVERIFY(run(controller, clock, 1, 0, 60).estimateBps > cut);  // drained
}

void TstSendControl::boundsHold()
{
    BitrateController controller(640, 480, 30);
    double clock = 0;
    QCOMPARE(run(controller, clock, 60, 0).estimateBps, BitrateController::maxBps);
    const SendTargets low = run(controller, clock, 60, 0.9);
    QCOMPARE(low.estimateBps, BitrateController::minBps);
    QVERIFY(low.audioBps > 0);
    QVERIFY(low.videoBps > 0);
    // A report after a long silence grows by at most two seconds' worth.
    const int before = low.estimateBps;
    QVERIFY(controller.report({0, 40}, clock + 30).estimateBps <= int(before * 1.08 * 1.08) + 1);
}

// A link that narrows during the call, losing what is sent above its rate and
// filling its queue, as a drop-tail queue does: the estimate comes down within
// seconds and stays near the rate.
void TstSendControl::settlesUnderALink_data()
{
    QTest::addColumn<int>("linkBps");
    QTest::addColumn<int>("seconds"); // to come within the link's rate
    QTest::newRow("1 Mbit/s") << 1'000'000 << 3;
    QTest::newRow("400 kbit/s") << 400'000 << 6;
    QTest::newRow("150 kbit/s") << 150'000 << 10;
}

void TstSendControl::settlesUnderALink()
{
    QFETCH(int, linkBps);
    QFETCH(int, seconds);
    BitrateController controller(640, 480, 30);
    double clock = 0;
    run(controller, clock, 30, 0, 40); // a wide link first: the estimate at its top
    int reached = -1;
    int lowest = BitrateController::maxBps;
    for (int second = 1; second <= 60; ++second) {
        const double sent = controller.targets().estimateBps;
        const double loss = sent > linkBps ? 1 - linkBps / sent : 0;
        const int estimate = controller.report({loss, sent > linkBps ? 290 : 40}, clock += 1).estimateBps;
        if (reached < 0 && estimate <= linkBps * 1.05)
            reached = second;
        if (reached > 0)
            lowest = std::min(lowest, estimate);
    }
    QVERIFY2(reached > 0 && reached <= seconds, qPrintable(QString::number(reached)));
    QVERIFY2(lowest >= linkBps * 0.5, qPrintable(QString::number(lowest))); // no collapse
    const SendTargets targets = controller.targets();
    QVERIFY(targets.audioBps + targets.videoBps <= targets.estimateBps);
    QVERIFY(videoBitsNeeded(targets.format.width, targets.format.height, 30.0 / targets.format.frameRateDivisor)
                <= targets.videoBps
            || targets.format.frameRateDivisor == 6);
}

// A call that starts on a narrow link: the first seconds send no more than
// the link carries, so its queue never drops a packet (audio among them);
// on a wide one the picture reaches the source's size within seconds.
void TstSendControl::startFitsTheLink_data()
{
    QTest::addColumn<int>("linkBps");
    QTest::addColumn<int>("fullSizeWithin"); // seconds; 0: the link is too narrow for it
    QTest::addColumn<std::vector<double>>("randomLoss");
    const std::vector<double> none{0};
    // 3 % at the start's 10 to 20 packets a second: most seconds lose none, some one or two.
    const std::vector<double> few{0, 0.13, 0, 0.07, 0, 0.2, 0, 0};
    QTest::newRow("150 kbit/s") << 150'000 << 0 << none;
    QTest::newRow("400 kbit/s") << 400'000 << 0 << none;
    QTest::newRow("1 Mbit/s") << 1'000'000 << 8 << none;
    QTest::newRow("100 Mbit/s") << 100'000'000 << 7 << none;
    QTest::newRow("100 Mbit/s, 3 % random loss") << 100'000'000 << 8 << few;
    QTest::newRow("150 kbit/s, 3 % random loss") << 150'000 << 0 << few;
}

void TstSendControl::startFitsTheLink()
{
    QFETCH(int, linkBps);
    QFETCH(int, fullSizeWithin);
    QFETCH(std::vector<double>, randomLoss);
    BitrateController controller(640, 480, 20);
    DropTailLink link(linkBps, randomLoss);
    int fullSizeAt = 0;
    for (int second = 1; second <= 20; ++second) {
        const int sent = controller.targets().estimateBps;
        const LinkReport report = link.second(sent);
        QVERIFY2(link.dropped() == 0,
                 qPrintable(QStringLiteral("%1 s: %2 bit/s, dropped %3").arg(second).arg(sent).arg(link.dropped())));
        const SendTargets targets = controller.report(report, second);
        if (!fullSizeAt && targets.format == VideoFormat{640, 480, 1})
            fullSizeAt = second;
    }
    QVERIFY2(controller.targets().estimateBps >= linkBps * 0.5 || linkBps > BitrateController::maxBps,
             qPrintable(QString::number(controller.targets().estimateBps)));
    if (fullSizeWithin)
        QVERIFY2(fullSizeAt > 0 && fullSizeAt <= fullSizeWithin, qPrintable(QString::number(fullSizeAt)));
}

// Requests for retransmission stand in for reports but carry no round trip:
// on a link whose queue fills they must not push the start higher, while
// after a round trip without a queue they keep it growing on a lossy link.
void TstSendControl::startNeedsARecentRoundTrip()
{
    BitrateController controller(640, 480, 20);
    for (int second = 1; second <= 3; ++second)
        QCOMPARE(controller.report({0.01, std::nullopt}, second).estimateBps, BitrateController::startBps);
    const double growth = BitrateController::probeGrowth;
    const int grown = controller.report({0, 40}, 5).estimateBps;
    QCOMPARE(grown, int(BitrateController::startBps * growth));
    const int again = controller.report({0.05, std::nullopt}, 6).estimateBps;
    QCOMPARE(again, int(BitrateController::startBps * growth * growth));
    QCOMPARE(controller.report({0.05, std::nullopt}, 8).estimateBps, again); // that round trip is too old now
}

void TstSendControl::formatFollowsBudget()
{
    BitrateController controller(640, 480, 30);
    double clock = 0;
    QCOMPARE(run(controller, clock, 30, 0).format, (VideoFormat{640, 480, 1}));
    // Down at once, size first, then the frame rate; audio gives way last.
    const SendTargets down = run(controller, clock, 4, 0.5);
    QVERIFY(down.format.width < 640);
    QCOMPARE(down.format.width * 3, down.format.height * 4);
    const SendTargets floor = run(controller, clock, 30, 0.9);
    QVERIFY(floor.format.frameRateDivisor > 1);
    QCOMPARE(floor.audioBps, 20'000);
    // Back up one step at a time as the estimate grows again.
    std::vector<VideoFormat> seen{floor.format};
    for (int i = 0; i < 60; ++i) {
        const VideoFormat format = run(controller, clock, 1, 0).format;
        if (!(format == seen.back()))
            seen.push_back(format);
    }
    QCOMPARE(seen.back(), (VideoFormat{640, 480, 1}));
    QVERIFY(seen.size() >= 3);
    for (std::size_t i = 1; i < seen.size(); ++i)
        QVERIFY(seen[i].width >= seen[i - 1].width && seen[i].frameRateDivisor <= seen[i - 1].frameRateDivisor);
}

void TstSendControl::silenceCuts()
{
    BitrateController controller(640, 480, 30);
    const double quiet = BitrateController::silenceSeconds;
    QCOMPARE(controller.silence(100), std::nullopt); // counts from here
    QCOMPARE(controller.silence(100 + quiet - 0.1), std::nullopt);
    const auto cut = controller.silence(100 + quiet);
    QVERIFY(cut);
    QCOMPARE(cut->estimateBps, int(BitrateController::startBps * BitrateController::silenceCut));
    QCOMPARE(controller.silence(100 + quiet * 1.5), std::nullopt); // once per stretch
    controller.report({0.05, 40}, 110);                            // a report restarts the count
    QCOMPARE(controller.silence(110 + quiet - 0.1), std::nullopt);
    QVERIFY(controller.silence(110 + quiet));
}

void TstSendControl::requestedLoss()
{
    RequestedLoss meter;
    for (unsigned seqnum : {100u, 101u, 100u, 105u, 101u}) // retries of 100 and 101
        meter.requested(seqnum);
    QCOMPARE(meter.take(RequestedLoss::minPackets - 1), std::nullopt); // too few sent to tell yet
    const auto share = meter.take(1);                                  // now enough, over both calls
    QVERIFY(share);
    QCOMPARE(*share, 3.0 / RequestedLoss::minPackets);
    QCOMPARE(meter.take(100), std::nullopt); // nothing asked since: no figure, the silence rule decides
    meter.requested(105);                    // a late retry of a packet already counted
    meter.requested(200);
    QCOMPARE(meter.take(100), std::optional<double>(0.01));
}

void TstSendControl::keyFrameGate()
{
    KeyFrameGate gate(0.5);
    const std::vector<std::pair<double, bool>> requests{{10.0, true}, {10.1, false}, {10.49, false},
                                                        {10.5, true}, {10.6, false}, {12.0, true}};
    for (const auto &[at, admitted] : requests)
        QCOMPARE(gate.admit(at), admitted);
}

void TstSendControl::watchdog_data()
{
    QTest::addColumn<std::vector<double>>("arrivals");
    QTest::addColumn<double>("at");
    QTest::addColumn<int>("verdict");
    using V = MediaWatchdog::Verdict;
    QTest::newRow("not started") << std::vector<double>{} << 100.0 << int(V::waiting);
    QTest::newRow("quiet since start, 4.9 s") << std::vector<double>{0} << 4.9 << int(V::flowing);
    QTest::newRow("quiet since start, 5 s") << std::vector<double>{0} << 5.0 << int(V::stalled);
    QTest::newRow("packets until 3 s, at 7 s") << std::vector<double>{0, 1, 3} << 7.0 << int(V::flowing);
    QTest::newRow("packets until 3 s, at 8 s") << std::vector<double>{0, 1, 3} << 8.0 << int(V::stalled);
    QTest::newRow("packets until 3 s, at 17.9 s") << std::vector<double>{0, 3} << 17.9 << int(V::stalled);
    QTest::newRow("packets until 3 s, at 18 s") << std::vector<double>{0, 3} << 18.0 << int(V::dead);
    QTest::newRow("back after a stall") << std::vector<double>{0, 3, 14} << 15.0 << int(V::flowing);
    QTest::newRow("a late report of an old arrival") << std::vector<double>{0, 14, 3} << 15.0 << int(V::flowing);
}

void TstSendControl::watchdog()
{
    QFETCH(std::vector<double>, arrivals);
    QFETCH(double, at);
    QFETCH(int, verdict);
    MediaWatchdog watchdog(5, 15);
    if (!arrivals.empty())
        watchdog.start(arrivals.front());
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        watchdog.arrived(arrivals[i]);
    QCOMPARE(int(watchdog.check(at)), verdict);
}

QTEST_GUILESS_MAIN(TstSendControl)
#include "tst_send_control.moc"
