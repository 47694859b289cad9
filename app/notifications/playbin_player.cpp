/*
 * Plays sound files through one GStreamer playbin. play stops what was playing, creates a promise
 * and queues the state change on the media pool. Bus messages are filtered on the streaming thread
 * and posted to this object's thread, where an error, or ASYNC_DONE or EOS from the playbin,
 * settles the promise; a timer fails it after ten seconds. A generation counter, bumped on every
 * reset, makes late messages, refusals and timers of an earlier play be ignored.
 */
#include "notifications/playbin_player.h"

#include "core/async.h"

#include <QPointer>
#include <QTimer>

#include <gst/gst.h>

namespace halvern {

namespace {
// A request the pipeline never answers (a stuck sink) fails after this long
// instead of holding up the loop queue.
constexpr int requestTimeoutMs = 10000;

using MessageRef = std::shared_ptr<GstMessage>;

std::string takeErrorText(GError *error)
{
    // The message is copied before the GError is freed; a null error gives a fixed text.
    std::string text = error ? error->message : "unknown GStreamer error";
    if (error)
        g_error_free(error);
    return text;
}

bool stopPlaying(GstElement *playbin)
{
    gst_element_set_state(playbin, GST_STATE_NULL);
    // A stop always reports success, so it never reaches refused.
    return true;
}

// Holds its own reference: the player may be gone when the change runs.
QCoro::Task<> applyStateChange(GstElement *playbin, std::function<bool(GstElement *)> change,
                               QPointer<PlaybinPlayer> player, std::function<void()> onRefused)
{
    // The change runs on the media pool, and the reference taken in changeState is dropped there
    // once the change is done.
    auto changing = runOnMediaPool([playbin, change = std::move(change)] {
        const bool done = change(playbin);
        gst_object_unref(playbin);
        return done;
    });
    const bool done = co_await std::move(changing);
    // If the player was destroyed meanwhile, the QPointer reads null and onRefused is skipped.
    if (!done && player)
        onRefused();
}

void ensureGstreamer()
{
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error))
        throw SoundPlaybackError("GStreamer unavailable: " + takeErrorText(error));
}
} // namespace

PlaybinPlayer::PlaybinPlayer(const QString &audioSink)
{
    ensureGstreamer();
    m_playbin = gst_element_factory_make("playbin", nullptr);
    if (!m_playbin)
        throw SoundPlaybackError("the playbin element is missing");
    // Sinks the floating reference, so the player holds the one released in the destructor or on
    // the sink failure below.
    gst_object_ref_sink(m_playbin);
    // No video: the sounds are audio files.
    g_object_set(m_playbin, "flags", 0x2 /* audio */, nullptr);
    if (!audioSink.isEmpty()) {
        GstElement *sink = gst_element_factory_make(audioSink.toUtf8().constData(), nullptr);
        if (!sink) {
            gst_object_unref(m_playbin);
            throw SoundPlaybackError("audio sink element missing: " + audioSink.toStdString());
        }
        // Not every sink has a "sync" property; where it does, it is set so the sink plays in step
        // with the clock.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sync"))
            g_object_set(sink, "sync", TRUE, nullptr);
        g_object_set(m_playbin, "audio-sink", sink, nullptr);
    }
    GstBus *bus = gst_element_get_bus(m_playbin);
    // Messages come from streaming threads: hand each to this object's thread.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) -> GstBusSyncReply {
            auto *self = static_cast<PlaybinPlayer *>(data);
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            // All messages are dropped from the bus, kept or not, so none pile up there; only
            // these three types reach handleMessage.
            if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS || type == GST_MESSAGE_ASYNC_DONE) {
                MessageRef ref(gst_message_ref(message), gst_message_unref);
                // Read when the message is emitted, so a reset on the owner's thread before the
                // post runs makes it stale.
                const int generation = self->m_generation.load();
                post(self, [self, ref, generation] { self->handleMessage(ref.get(), generation); });
            }
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
}

PlaybinPlayer::~PlaybinPlayer()
{
    GstBus *bus = gst_element_get_bus(m_playbin);
    // The handler is removed first so that no message is posted to a player being destroyed.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // The queued stop holds its own reference, so it still runs after the unref below.
    changeState(stopPlaying);
    gst_object_unref(m_playbin);
    settle();
}

QCoro::Task<> PlaybinPlayer::setLooping()
{
    m_looping = true;
    co_return;
}

QCoro::Task<> PlaybinPlayer::play(QString path)
{
    // Stops the previous sound and ends its request with success before starting the new one.
    reset();
    GError *error = nullptr;
    gchar *uri = gst_filename_to_uri(path.toUtf8().constData(), &error);
    if (!uri)
        throw SoundPlaybackError(takeErrorText(error));
    const std::string location(uri);
    g_free(uri);

    auto request = std::make_shared<QPromise<void>>();
    request->start();
    m_request = request;
    QFuture<void> done = request->future();
    const int generation = m_generation.load();
    // Fails the request only if this play is still current and unsettled after ten seconds.
    QTimer::singleShot(requestTimeoutMs, this, [this, generation] {
        if (generation == m_generation.load() && m_request)
            reset(std::make_exception_ptr(SoundPlaybackError("no answer from the audio pipeline")));
    });
    changeState([location](GstElement *playbin) {
        g_object_set(playbin, "uri", location.c_str(), nullptr);
        return gst_element_set_state(playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    });
    // Completes once the request is settled, normally by ASYNC_DONE from the playbin, so the wait
    // ends when playback is under way rather than when the sound ends.
    co_await done;
}

QCoro::Task<> PlaybinPlayer::stop()
{
    reset();
    co_return;
}

void PlaybinPlayer::reset(std::exception_ptr failure)
{
    changeState(stopPlaying);
    // From here on, bus messages, timers and refusals carrying the old generation are ignored.
    ++m_generation;
    settle(failure);
}

void PlaybinPlayer::changeState(std::function<bool(GstElement *)> change)
{
    // The extra reference keeps the playbin alive for the queued change even if the player goes
    // first.
    auto *playbin = GST_ELEMENT(gst_object_ref(m_playbin));
    QPointer<PlaybinPlayer> player(this);
    const int generation = m_generation.load();
    m_stateChanges.enqueue([playbin, change = std::move(change), player, generation] {
        return applyStateChange(playbin, change, player, [player, generation] { player->refused(generation); });
    });
}

// The bus usually carries the reason first; this settles the request otherwise.
void PlaybinPlayer::refused(int generation)
{
    if (generation == m_generation.load())
        reset(std::make_exception_ptr(SoundPlaybackError("the audio pipeline refused to play")));
}

void PlaybinPlayer::handleMessage(GstMessage *message, int generation)
{
    if (generation != m_generation.load())
        return;
    // Elements inside the playbin post their own ASYNC_DONE and EOS; only the playbin's own
    // concern the whole pipeline.
    const bool fromPlaybin = GST_MESSAGE_SRC(message) == GST_OBJECT(m_playbin);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        reset(std::make_exception_ptr(SoundPlaybackError(takeErrorText(error))));
        break;
    }
    case GST_MESSAGE_ASYNC_DONE:
        if (fromPlaybin)
            settle();
        break;
    case GST_MESSAGE_EOS:
        if (!fromPlaybin)
            break;
        // With looping on, a flushing seek to zero restarts the sound without a new request;
        // otherwise reset returns to silence.
        settle();
        emit endOfStream();
        if (m_looping)
            gst_element_seek_simple(m_playbin, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
        else
            reset();
        break;
    default:
        break;
    }
}

void PlaybinPlayer::settle(std::exception_ptr failure)
{
    if (!m_request)
        return;
    std::shared_ptr<QPromise<void>> request = std::move(m_request);
    // Cleared before the promise finishes, so a later settle or reset for this request finds
    // nothing and returns.
    m_request.reset();
    if (failure)
        request->setException(failure);
    request->finish();
}

SoundPlayerFactory playbinPlayerFactory()
{
    // GST_AUDIOSINK is read each time a player is made; unset gives an empty name and the
    // desktop's default output.
    return [] { return std::make_unique<PlaybinPlayer>(qEnvironmentVariable("GST_AUDIOSINK")); };
}

} // namespace halvern
