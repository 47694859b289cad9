/*
 * Collects the set-up steps of successive calls and turns them into per-side timings. Lines arrive
 * from two places: log messages on the call-setup channel, parsed by take(), and steps the bench
 * records itself with mark(). Each line, and each connection number given to addConnection(), goes
 * to the call most recently begun with beginCall(), so calls must be begun before anything about
 * them is reported. steps() later measures every line against its call's start and sorts it to the
 * caller or callee side.
 */
#include "setup_timeline_reader.h"

#include "core/log.h"
#include "core/log_channels.h"

#include <QRegularExpression>

namespace halvern::bench {

SetupTimelineReader::SetupTimelineReader()
{
    // The handler captures `this` and keeps only call-setup messages.
    setLogHandler([this](const QString &channel, const QString &message) {
        if (channel == channels::callSetup)
            take(message);
    });
}

SetupTimelineReader::~SetupTimelineReader()
{
    // A no-op handler goes in so the log cannot call through the captured `this` once this reader
    // is gone.
    setLogHandler([](const QString &, const QString &) {});
}

void SetupTimelineReader::beginCall(double startMs)
{
    // Lines, connections and origin changes all go to the back element, so calls are recorded
    // strictly one after another.
    m_calls.push_back(Call{startMs, {}, {}, {}});
}

void SetupTimelineReader::setOrigin(double startMs)
{
    // Before the first beginCall() this, addConnection() and mark() are ignored.
    if (!m_calls.empty())
        m_calls.back().start = startMs;
}

void SetupTimelineReader::addConnection(bool caller, int number)
{
    if (!m_calls.empty())
        (caller ? m_calls.back().caller : m_calls.back().callee).insert(number);
}

void SetupTimelineReader::mark(bool caller, const QString &step, double atMs)
{
    if (!m_calls.empty())
        m_calls.back().lines.append(
            Line{step, caller ? QStringLiteral("role=caller") : QStringLiteral("role=callee"), atMs});
}

void SetupTimelineReader::take(const QString &message)
{
    // For example, "step=offer-sent pc=3 at=1234.5" gives step "offer-sent", who "pc=3" and at
    // 1234.5. The whole message must match, and "at" takes digits and dots only, so any other
    // message is dropped.
    static const QRegularExpression line(QStringLiteral("^step=(\\S+) (\\S+) at=([0-9.]+)$"));
    const QRegularExpressionMatch match = line.match(message);
    if (match.hasMatch() && !m_calls.empty())
        m_calls.back().lines.append(Line{match.captured(1), match.captured(2), match.captured(3).toDouble()});
}

// "caller" or "callee" for a line's "role=…" or "pc=N"; empty for another call's connection.
QString SetupTimelineReader::sideOf(const Call &call, const QString &who)
{
    // mid(5) strips "role=", leaving "caller" or "callee".
    if (who == QLatin1String("role=caller") || who == QLatin1String("role=callee"))
        return who.mid(5);
    // A `who` without "pc=" becomes connection 0, so it only counts if 0 was added for a side.
    const int number = who.startsWith(QLatin1String("pc=")) ? who.mid(3).toInt() : 0;
    // Caller is checked first, so a number added to both sides counts as caller.
    if (call.caller.contains(number))
        return QStringLiteral("caller");
    if (call.callee.contains(number))
        return QStringLiteral("callee");
    return {};
}

std::map<QString, std::map<QString, std::vector<double>>> SetupTimelineReader::steps(int firstCall) const
{
    std::map<QString, std::map<QString, std::vector<double>>> result;
    // Calls before `firstCall` are skipped. With start 100, a line at 340 gives 240, and one at 80
    // gives -20.
    for (size_t i = size_t(firstCall); i < m_calls.size(); ++i) {
        const Call &call = m_calls[i];
        QSet<std::pair<QString, QString>> seen; // (step, side)
        for (const Line &line : call.lines) {
            const QString side = sideOf(call, line.who);
            // Lines of unknown side are dropped. A repeated step keeps only the first appended, by
            // arrival, not the smallest time.
            if (side.isEmpty() || seen.contains({line.step, side}))
                continue;
            seen.insert({line.step, side});
            // A call that never reached a step adds nothing, so the vectors of different steps can
            // differ in length.
            result[line.step][side].push_back(line.at - call.start);
        }
    }
    return result;
}

QStringList SetupTimelineReader::order() const
{
    QStringList steps{
        QStringLiteral("capture-ready"),       QStringLiteral("connection-ready"), QStringLiteral("offer-created"),
        QStringLiteral("offer-sent"),          QStringLiteral("offer-applied"),    QStringLiteral("answer-sent"),
        QStringLiteral("answer-applied"),      QStringLiteral("ice-connected"),    QStringLiteral("dtls-connected"),
        QStringLiteral("connected"),           QStringLiteral("first-rtp-audio"),  QStringLiteral("first-rtp-video"),
        QStringLiteral("first-frame-decoded"), QStringLiteral("first-frame-shown")};
    // Steps outside the fixed list follow in order of first appearance across all calls.
    for (const Call &call : m_calls) {
        for (const Line &line : call.lines) {
            if (!steps.contains(line.step))
                steps.append(line.step);
        }
    }
    return steps;
}

} // namespace halvern::bench
