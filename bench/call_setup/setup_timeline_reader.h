// The set-up lines of the calls in this process ("call.setup" channel), told
// apart by side: the controllers' lines name their role, the engine's lines
// their connection, which the bench ties to its side.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace halvern::bench {

class SetupTimelineReader {
public:
    SetupTimelineReader();  // takes over the log: other channels are dropped
    ~SetupTimelineReader(); // gives it back

    // A call starts now.
    void beginCall(double startMs);
    // Moves the present call's origin to `startMs`: steps before it (the
    // caller getting ready while it rings) come out negative.
    void setOrigin(double startMs);
    // Connection `number` ("pc=N") of the current call belongs to this side.
    void addConnection(bool caller, int number);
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
    static QString sideOf(const Call &call, const QString &who);

    std::vector<Call> m_calls;
};

} // namespace halvern::bench
