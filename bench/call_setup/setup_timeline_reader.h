// The set-up lines of the calls in this process ("call.setup" channel), told
// apart by side: the controllers' lines name their role, the engine's lines
// their connection, which the side's WebRtcApi below ties to the side.
#pragma once

#include "call/engine_webrtc_api.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace halvern::bench {

// The engine, noting the number of each connection it makes for one side.
class SideApi : public WebRtcApi {
public:
    SideApi(EngineWebRtcApi &engine, QSet<int> &numbers) : m_engine(engine), m_numbers(numbers) {}
    QCoro::Task<std::shared_ptr<LocalMediaStream>> getUserMedia(bool video) override;
    QCoro::Task<std::shared_ptr<PeerConnectionSeam>> createPeerConnection(QList<IceServer> servers) override;
    std::shared_ptr<VideoRenderer> createVideoRenderer() override { return m_engine.createVideoRenderer(); }

private:
    EngineWebRtcApi &m_engine;
    QSet<int> &m_numbers;
};

class SetupTimelineReader {
public:
    SetupTimelineReader();  // takes over the log: other channels are dropped
    ~SetupTimelineReader(); // gives it back

    // A call starts now; its two sides' connections are added to these sets.
    void beginCall(double startMs);
    QSet<int> &callerConnections() { return m_calls.back().caller; }
    QSet<int> &calleeConnections() { return m_calls.back().callee; }
    // A step the bench sees itself.
    void mark(bool caller, const QString &step, double atMs);

    // Milliseconds from each call's start to each step's first time, per
    // side ("caller", "callee"), for the calls from `firstCall` on.
    std::map<QString, std::map<QString, std::vector<double>>> steps(int firstCall) const;
    // Steps in the order of a set-up, then any others seen.
    QStringList order() const;

private:
    struct Line {
        QString step;
        QString who; // "role=caller", "pc=3"
        double at;
    };
    struct Call {
        double start = 0;
        QSet<int> caller;
        QSet<int> callee;
        QList<Line> lines;
    };
    void take(const QString &message);

    std::vector<Call> m_calls;
};

} // namespace halvern::bench
