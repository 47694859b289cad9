// One side of a call across the network lab: the application state on a real
// signaling server and the real engine with test sources, recording what a
// user would see and hear (bench/call_lab/call_lab.py runs two of these).
//
//   bench_call_peer --server ws://HOST:PORT | --config DIR
//                   --role caller|callee --rendezvous DIR [--seconds 30] [--json FILE]
//
// With --config, the server and the STUN/TURN servers come from DIR's
// "config.json", read as the application reads it.
// Each side signs in and writes its identifier to DIR/<role>.id; the caller
// calls the callee's, the callee accepts. From the connected call on, every
// decoded remote video frame and every remote audio packet is stamped
// (milliseconds since the epoch), the bytes sent are sampled each second, and
// the call's connection states and its end are recorded. The caller hangs up
// after `seconds`; a call that ends earlier ends the run.

#include "call/engine_peer_connection.h"
#include "common/inspected_api.h"
#include "common/profile_state.h"
#include "common/quiet_collaborators.h"
#include "config_file.h"
#include "core/async.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gst/gst.h>

#include <cstdio>

using namespace halvern;

namespace {

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Arrival stamps from pad probes on GStreamer's threads.
struct Stamps {
    QMutex mutex;
    QList<qint64> frames;
    QList<qint64> audio;
};

GstPadProbeReturn stamp(GstPad *, GstPadProbeInfo *, gpointer list)
{
    auto *stamps = static_cast<std::pair<Stamps *, QList<qint64> *> *>(list);
    QMutexLocker lock(&stamps->first->mutex);
    stamps->second->append(now());
    return GST_PAD_PROBE_OK;
}

// Adds a probe on `pad` of the first element made by `factory`; whether one was found.
bool probeElement(GstElement *pipeline, const char *factory, const char *pad, Stamps *stamps, QList<qint64> *list)
{
    bool found = false;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *made = gst_element_get_factory(element);
        if (made && qstrcmp(GST_OBJECT_NAME(made), factory) == 0) {
            GstPad *target = gst_element_get_static_pad(element, pad);
            gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_BUFFER, stamp,
                              new std::pair<Stamps *, QList<qint64> *>(stamps, list),
                              [](gpointer data) { delete static_cast<std::pair<Stamps *, QList<qint64> *> *>(data); });
            gst_object_unref(target);
            found = true;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

// Coroutines take their inputs as parameters: a capturing lambda coroutine
// would outlive its captures.
QCoro::Task<> sampleSent(std::shared_ptr<EnginePeerConnectionSeam> seam, QJsonArray *sent)
{
    auto stats = seam->getStats();
    const QList<StatsSnapshot> reports = co_await std::move(stats);
    qint64 total = 0;
    for (const StatsSnapshot &report : reports) {
        if (report.type == QLatin1String("outbound-rtp"))
            total += report.values.value(QStringLiteral("bytesSent")).toLongLong();
    }
    sent->append(QJsonArray{now(), total});
}

QCoro::Task<> signIn(testing::ProfileState *profile)
{
    auto loaded = profile->state.loadChatHistory();
    co_await std::move(loaded);
    profile->client.start();
}

QJsonArray toJson(const QList<qint64> &values)
{
    QJsonArray array;
    for (const qint64 value : values)
        array.append(value);
    return array;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("Signaling server URL."),
                                          QStringLiteral("URL"));
    const QCommandLineOption roleOption(QStringLiteral("role"), QStringLiteral("caller or callee."),
                                        QStringLiteral("ROLE"));
    const QCommandLineOption rendezvousOption(QStringLiteral("rendezvous"),
                                              QStringLiteral("Folder where both sides leave their identifiers."),
                                              QStringLiteral("DIR"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Call length."),
                                           QStringLiteral("S"), QStringLiteral("30"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Write the record here."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("Folder of a config.json naming the server and ICE servers."),
                                          QStringLiteral("DIR"));
    parser.addOptions({serverOption, configOption, roleOption, rendezvousOption, secondsOption, jsonOption});
    parser.process(app);
    AppConfig config(QUrl(parser.value(serverOption)), {});
    if (parser.isSet(configOption)) {
        QFile file(QDir(parser.value(configOption)).filePath(QStringLiteral("config.json")));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench_call_peer: cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        config = parseAppConfig(file.readAll());
    }
    const bool caller = parser.value(roleOption) == QLatin1String("caller");
    const QDir rendezvous(parser.value(rendezvousOption));
    const int seconds = parser.value(secondsOption).toInt();

    testing::InspectedApi api; // its pipelines are watched
    bench::CountingSound sound;
    bench::CountingBadge badge;
    testing::ProfileState profile(config.serverUrl(), api, sound, badge,
                                  caller ? QStringLiteral("caller") : QStringLiteral("callee"), config.iceServers());
    AppState &state = profile.state;

    QJsonObject record;
    QJsonArray states;
    QJsonArray sent;
    Stamps stamps;
    bool videoProbed = false;
    bool audioProbed = false;
    qint64 connectedAt = 0;
    qint64 endedAt = 0;
    std::optional<PeerConnectionState> lastState;

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        if (caller && state.callPhase() == CallPhase::connected)
            state.hangUp();
        loop.quit();
    });
    deadline.start((seconds + 60) * 1000); // a call that never comes ends the run too

    QObject::connect(&state, &AppState::changed, &loop, [&] {
        if (!caller && state.callPhase() == CallPhase::ringingIncoming)
            state.acceptIncoming();
        if (state.callPhase() == CallPhase::connected && !connectedAt) {
            connectedAt = now();
            deadline.start(seconds * 1000);
            std::fprintf(stderr, "bench_call_peer: call connected\n");
        }
        const PeerConnectionState pcState = profile.controller.peerConnectionState();
        if (connectedAt && pcState != lastState) {
            lastState = pcState;
            states.append(QJsonArray{now(), toString(pcState)});
        }
        if (connectedAt && !endedAt && state.callPhase() == CallPhase::idle) {
            endedAt = now();
            if (state.lastEndReason())
                record.insert(QStringLiteral("end_reason"), toString(*state.lastEndReason()));
            QTimer::singleShot(500, &loop, &QEventLoop::quit); // the hang-up reaches the server
        }
    });

    // Probes go on as the receiving branches appear; the bytes sent are read each second.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        const auto seam = api.connections.isEmpty() ? nullptr : api.connections.last();
        if (!seam || !seam->pipeline())
            return;
        if (!videoProbed)
            videoProbed = probeElement(seam->pipeline(), "vp8dec", "src", &stamps, &stamps.frames);
        if (!audioProbed)
            audioProbed = probeElement(seam->pipeline(), "rtpopusdepay", "sink", &stamps, &stamps.audio);
    });
    watch.start(100);
    QTimer bytes;
    QObject::connect(&bytes, &QTimer::timeout, &loop, [&] {
        const auto seam = api.connections.isEmpty() ? nullptr : api.connections.last();
        if (!seam || !connectedAt || endedAt)
            return;
        spawn(sampleSent(seam, &sent), QStringLiteral("reading the bytes sent"), QStringLiteral("bench"));
    });
    bytes.start(1000);

    QTimer::singleShot(0, &loop,
                       [&] { spawn(signIn(&profile), QStringLiteral("signing in"), QStringLiteral("bench")); });
    QTimer rendezvousTimer;
    QObject::connect(&rendezvousTimer, &QTimer::timeout, &loop, [&] {
        if (!state.myId())
            return;
        QFile own(rendezvous.filePath(caller ? QStringLiteral("caller.id") : QStringLiteral("callee.id")));
        if (!own.exists() && own.open(QIODevice::WriteOnly))
            own.write(state.myId()->toUtf8());
        QFile peer(rendezvous.filePath(QStringLiteral("callee.id")));
        // The callee's file may be seen before its identifier is in it: call once it is.
        const QString peerId = caller && peer.open(QIODevice::ReadOnly) ? QString::fromUtf8(peer.readAll()) : QString();
        if (caller && state.callPhase() == CallPhase::idle && !connectedAt && !peerId.isEmpty()) {
            state.placeCall(peerId);
            rendezvousTimer.stop();
        } else if (!caller) {
            rendezvousTimer.stop();
        }
    });
    rendezvousTimer.start(100);

    loop.exec();
    {
        QMutexLocker lock(&stamps.mutex);
        record.insert(QStringLiteral("frames"), toJson(stamps.frames));
        record.insert(QStringLiteral("audio"), toJson(stamps.audio));
    }
    record.insert(QStringLiteral("role"), caller ? QStringLiteral("caller") : QStringLiteral("callee"));
    record.insert(QStringLiteral("connected_at"), connectedAt);
    record.insert(QStringLiteral("ended_at"), endedAt ? QJsonValue(endedAt) : QJsonValue());
    record.insert(QStringLiteral("states"), states);
    record.insert(QStringLiteral("sent"), sent);
    const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
    if (parser.isSet(jsonOption)) {
        QFile out(parser.value(jsonOption));
        if (out.open(QIODevice::WriteOnly))
            out.write(json);
    } else {
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    }
    // Let the controller stop the media before the objects go.
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();
    return connectedAt ? 0 : 1;
}
