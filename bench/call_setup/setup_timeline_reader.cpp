#include "setup_timeline_reader.h"

#include "call/engine_peer_connection.h"
#include "core/log.h"
#include "core/log_channels.h"

#include <QRegularExpression>

namespace halvern::bench {

QCoro::Task<std::shared_ptr<LocalMediaStream>> SideApi::getUserMedia(bool video)
{
    return m_engine.getUserMedia(video);
}

QCoro::Task<std::shared_ptr<PeerConnectionSeam>> SideApi::createPeerConnection(QList<IceServer> servers)
{
    auto created = m_engine.createPeerConnection(std::move(servers));
    std::shared_ptr<PeerConnectionSeam> seam = co_await std::move(created);
    if (const auto engineSeam = std::dynamic_pointer_cast<EnginePeerConnectionSeam>(seam))
        m_numbers.insert(engineSeam->number());
    co_return seam;
}

SetupTimelineReader::SetupTimelineReader()
{
    setLogHandler([this](const QString &channel, const QString &message) {
        if (channel == channels::callSetup)
            take(message);
    });
}

SetupTimelineReader::~SetupTimelineReader()
{
    setLogHandler([](const QString &, const QString &) {});
}

void SetupTimelineReader::beginCall(double startMs)
{
    m_calls.push_back(Call{startMs, {}, {}, {}});
}

void SetupTimelineReader::mark(bool caller, const QString &step, double atMs)
{
    if (!m_calls.empty())
        m_calls.back().lines.append(
            Line{step, caller ? QStringLiteral("role=caller") : QStringLiteral("role=callee"), atMs});
}

void SetupTimelineReader::take(const QString &message)
{
    static const QRegularExpression line(QStringLiteral("^step=(\\S+) (\\S+) at=([0-9.]+)$"));
    const QRegularExpressionMatch match = line.match(message);
    if (match.hasMatch() && !m_calls.empty())
        m_calls.back().lines.append(Line{match.captured(1), match.captured(2), match.captured(3).toDouble()});
}

std::map<QString, std::map<QString, std::vector<double>>> SetupTimelineReader::steps(int firstCall) const
{
    std::map<QString, std::map<QString, std::vector<double>>> result;
    for (size_t i = size_t(firstCall); i < m_calls.size(); ++i) {
        const Call &call = m_calls[i];
        QHash<QString, double> first; // "side/step" -> ms
        for (const Line &line : call.lines) {
            QString side;
            if (line.who == QLatin1String("role=caller") || line.who == QLatin1String("role=callee")) {
                side = line.who.mid(5);
            } else if (line.who.startsWith(QLatin1String("pc="))) {
                const int number = line.who.mid(3).toInt();
                side = call.caller.contains(number)   ? QStringLiteral("caller")
                       : call.callee.contains(number) ? QStringLiteral("callee")
                                                      : QString();
            }
            const QString key = side + QLatin1Char('/') + line.step;
            if (!side.isEmpty() && !first.contains(key))
                first.insert(key, line.at - call.start);
        }
        for (auto it = first.begin(); it != first.end(); ++it)
            result[it.key().section(QLatin1Char('/'), 1)][it.key().section(QLatin1Char('/'), 0, 0)].push_back(
                it.value());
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
    for (const Call &call : m_calls) {
        for (const Line &line : call.lines) {
            if (!steps.contains(line.step))
                steps.append(line.step);
        }
    }
    return steps;
}

} // namespace halvern::bench
