/*
 * Captures microphone and camera, or test sources, into one pipeline whose branches each end in an
 * appsink that hands every raw frame to a MediaTrack on the streaming thread. A track copies its
 * consumer list under its mutex and calls the consumers outside it, substituting a cached blank
 * frame while disabled. MediaStream attaches its video consumers to the first video track added,
 * wiring earlier ones when that track arrives. CaptureStream::open probes devices, builds and
 * starts the pipeline, and turns a failed start into an error text prefixed with a W3C name.
 */
#include "call/engine_media.h"
#include "call/sound_devices.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QByteArray>
#include <QList>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace halvern::engine {

QString nameOf(TrackKind kind)
{
    return kind == TrackKind::audio ? QStringLiteral("audio") : QStringLiteral("video");
}

namespace {

// Test sources stay small: they run in demos and under sanitizers on CI.
// Benchmarks ask for a camera's size and rate with HALVERN_TEST_VIDEO_SIZE
// ("640x480", up to 1920x1080) and HALVERN_TEST_VIDEO_RATE (frames per
// second, up to 60).
GstCaps *rawCaps(TrackKind kind, bool testSource)
{
    if (kind == TrackKind::audio)
        return gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
    int width = testSource ? 320 : 640;
    int height = testSource ? 240 : 480;
    int rate = 30;
    // "640x480" splits into two parts, 640 and 480; any other shape yields 0s, and then the
    // default size stays.
    const QList<QByteArray> asked = qgetenv("HALVERN_TEST_VIDEO_SIZE").split('x');
    const int askedWidth = asked.size() == 2 ? asked[0].toInt() : 0;
    const int askedHeight = asked.size() == 2 ? asked[1].toInt() : 0;
    const int askedRate = qEnvironmentVariableIntValue("HALVERN_TEST_VIDEO_RATE");
    // The environment only reshapes test sources; a device is always asked for 640x480 at 30
    // frames per second.
    if (testSource && askedWidth > 0 && askedWidth <= 1920 && askedHeight > 0 && askedHeight <= 1080) {
        width = askedWidth;
        height = askedHeight;
    }
    if (testSource && askedRate > 0 && askedRate <= 60)
        rate = askedRate;
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width, "height",
                               G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, rate, 1, "pixel-aspect-ratio",
                               GST_TYPE_FRACTION, 1, 1, nullptr);
}

} // namespace

MediaTrack::MediaTrack(TrackKind kind) : m_kind(kind)
{
}

int MediaTrack::addConsumer(Consumer consumer)
{
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    // Consumers are held by shared_ptr so a delivery in progress keeps its copy alive after
    // removal.
    m_consumers.emplace(id, std::make_shared<Consumer>(std::move(consumer)));
    return id;
}

void MediaTrack::removeConsumer(int id)
{
    // Declared before the lock, so the removed consumer is destroyed only after the mutex is
    // released.
    std::shared_ptr<Consumer> removed;
    QMutexLocker lock(&m_mutex);
    auto it = m_consumers.find(id);
    if (it == m_consumers.end())
        return;
    removed = std::move(it->second);
    m_consumers.erase(it);
}

void MediaTrack::deliver(GstSample *sample)
{
    if (m_stopped)
        return;
    // Copies of the consumers are taken under the lock and called outside it, so a consumer may
    // add or remove consumers without deadlocking.
    std::vector<std::shared_ptr<Consumer>> consumers;
    GstSample *out = sample;
    {
        QMutexLocker lock(&m_mutex);
        if (m_consumers.empty())
            return;
        for (const auto &entry : m_consumers)
            consumers.push_back(entry.second);
        // blank is called under the lock because m_blank is guarded by m_mutex.
        if (!m_enabled)
            out = blank(sample);
    }
    // Null when the sample had no buffer or caps; nothing is delivered for that frame.
    if (!out)
        return;
    for (const auto &consumer : consumers)
        (*consumer)(out);
    if (out != sample)
        gst_sample_unref(out);
}

// Silence, or a black I420 frame, shaped like `sample` and with its timing.
GstSample *MediaTrack::blank(GstSample *sample)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstCaps *caps = gst_sample_get_caps(sample);
    if (!buffer || !caps)
        return nullptr;
    const gsize size = gst_buffer_get_size(buffer);
    // The blank buffer is cached and rebuilt only when the frame size changes.
    if (!m_blank || gst_buffer_get_size(m_blank) != size) {
        if (m_blank)
            gst_buffer_unref(m_blank);
        m_blank = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(m_blank, &map, GST_MAP_WRITE);
        std::memset(map.data, 0, map.size);
        GstVideoInfo info;
        if (m_kind == TrackKind::video && gst_video_info_from_caps(&info, caps)) {
            // Plane 1's offset is the size of the Y plane: for 320x240 I420, 76800 of 115200 bytes
            // get 16 and the remaining 38400 chroma bytes get 128, giving black; audio stays all
            // zero, which is silence.
            const gsize lumaSize = std::min<gsize>(GST_VIDEO_INFO_PLANE_OFFSET(&info, 1), map.size);
            std::memset(map.data, 16, lumaSize);
            std::memset(map.data + lumaSize, 128, map.size - lumaSize);
        }
        gst_buffer_unmap(m_blank, &map);
    }
    // Each delivery gets a copy carrying the source frame's timestamps and duration.
    GstBuffer *copy = gst_buffer_copy(m_blank);
    GST_BUFFER_PTS(copy) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DTS(copy) = GST_BUFFER_DTS(buffer);
    GST_BUFFER_DURATION(copy) = GST_BUFFER_DURATION(buffer);
    GstSample *out = gst_sample_new(copy, caps, gst_sample_get_segment(sample), nullptr);
    gst_buffer_unref(copy);
    return out;
}

MediaStream::~MediaStream() = default;

QList<std::shared_ptr<MediaTrack>> MediaStream::audioTracks() const
{
    QMutexLocker lock(&m_mutex);
    return m_audio;
}

QList<std::shared_ptr<MediaTrack>> MediaStream::videoTracks() const
{
    QMutexLocker lock(&m_mutex);
    return m_video;
}

void MediaStream::addTrack(std::shared_ptr<MediaTrack> track)
{
    QMutexLocker lock(&m_mutex);
    if (track->kind() == TrackKind::audio) {
        m_audio.append(std::move(track));
        return;
    }
    // Only the first video track is followed; later ones are kept but get no stream consumers.
    m_video.append(track);
    if (m_video.size() == 1)
        attach(track);
}

void MediaStream::attach(const std::shared_ptr<MediaTrack> &track)
{
    m_followed = track;
    // Runs under m_mutex from addTrack; consumers added before any video track had stored id 0 and
    // get their real id here.
    for (auto &[id, entry] : m_videoConsumers)
        entry.second = track->addConsumer(entry.first);
}

int MediaStream::addVideoConsumer(MediaTrack::Consumer consumer)
{
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    const auto track = m_followed.lock();
    // With no video track yet the consumer is only recorded, with id 0, and attached when one
    // arrives.
    const int trackId = track ? track->addConsumer(consumer) : 0;
    m_videoConsumers.emplace(id, std::make_pair(std::move(consumer), trackId));
    return id;
}

void MediaStream::removeVideoConsumer(int id)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_videoConsumers.find(id);
    if (it == m_videoConsumers.end())
        return;
    if (const auto track = m_followed.lock())
        track->removeConsumer(it->second.second);
    m_videoConsumers.erase(it);
}

namespace {

GstFlowReturn onCapturedSample(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    // No sample means the sink is at end of stream, so the flow ends.
    if (!sample)
        return GST_FLOW_EOS;
    static_cast<MediaTrack *>(data)->deliver(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Builds source -> converters -> fixed raw format -> appsink feeding `track`.
void addBranch(GstElement *pipeline, GstElement *source, MediaTrack *track, bool testSource)
{
    const bool audio = track->kind() == TrackKind::audio;
    GstElement *convert = makeElement(audio ? "audioconvert" : "videoconvert");
    GstElement *adapt = makeElement(audio ? "audioresample" : "videoscale");
    // identity keeps the audio chain the same length as the video chain, which needs videorate.
    GstElement *rate = makeElement(audio ? "identity" : "videorate");
    GstElement *filter = makeElement("capsfilter");
    GstCaps *caps = rawCaps(track->kind(), testSource);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement *sink = makeElement("appsink");
    // Without sync, with at most two queued buffers and dropping the oldest, the branch never
    // waits on the clock, a slow consumer loses frames, and the sink keeps no reference to the
    // last sample.
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onCapturedSample;
    // The raw track pointer is the callbacks' data with no destroy notify; the track must outlive
    // the pipeline.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, track, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, convert, adapt, rate, filter, sink, nullptr);
    if (!gst_element_link_many(source, convert, adapt, rate, filter, sink, nullptr))
        throw std::runtime_error("could not link the " + nameOf(track->kind()).toStdString() + " capture");
}

struct Devices {
    GstDevice *microphone = nullptr;
    GstDevice *camera = nullptr;
    ~Devices()
    {
        if (microphone)
            gst_object_unref(microphone);
        if (camera)
            gst_object_unref(camera);
    }
};

// autovideosrc would fall back to a test pattern silently: look for real devices.
void findDevices(Devices &found)
{
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *item = devices; item; item = item->next) {
        auto *device = GST_DEVICE(item->data);
        // The first audio source that is not a monitor source and the first video source win; each
        // kept device gets a reference that Devices releases.
        if (!found.microphone && gst_device_has_classes(device, "Audio/Source") && !isMonitorSource(device))
            found.microphone = GST_DEVICE(gst_object_ref(device));
        else if (!found.camera && gst_device_has_classes(device, "Video/Source"))
            found.camera = GST_DEVICE(gst_object_ref(device));
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
}

GstElement *deviceElement(GstDevice *device)
{
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element)
        throw std::runtime_error("could not open the device " + std::string(gst_device_get_display_name(device)));
    return element;
}

// The capture error as a W3C-named text, so the camera-failure mapping works.
std::string captureError(GstElement *pipeline)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    // Called before watchBus installs its dropping handler, so the start's error is still queued
    // on the bus.
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message)
        return "could not start the capture";
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const std::string text = errorMessage(error).toStdString();
    // A refusal is recognized by its resource error code or by "Permission denied" in the debug
    // text or the message.
    const bool refused = (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED)
                         || (debug && std::strstr(debug, "Permission denied"))
                         || text.find("Permission denied") != std::string::npos;
    const bool missing = error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
    if (refused)
        return "NotAllowedError: " + text;
    if (missing)
        return "NotFoundError: " + text;
    return text;
}

} // namespace

std::shared_ptr<CaptureStream> CaptureStream::open(bool video)
{
    ensureInitialized();
    const bool testSource = qgetenv("HALVERN_MEDIA_SOURCE") == "test";
    auto stream = std::make_shared<CaptureStream>();
    stream->m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("capture"))));
    GstElement *pipeline = stream->m_pipeline.get();

    GstElement *audioSource = nullptr;
    GstElement *videoSource = nullptr;
    if (testSource) {
        audioSource = makeElement("audiotestsrc");
        // 960 samples at 48000 Hz make 20 ms buffers; the tone is played at a tenth of full
        // volume.
        g_object_set(audioSource, "is-live", TRUE, "samplesperbuffer", 960, "volume", 0.1, nullptr);
        if (video) {
            videoSource = makeElement("videotestsrc");
            g_object_set(videoSource, "is-live", TRUE, nullptr);
        }
    } else {
        Devices devices;
        findDevices(devices);
        // A missing camera fails the whole open when video was asked for, even with a microphone
        // present.
        if (video && !devices.camera)
            throw std::runtime_error("NotFoundError: no camera found");
        if (!devices.microphone)
            throw std::runtime_error("NotFoundError: no microphone found");
        audioSource = makeMicrophone(devices.microphone);
        if (video)
            videoSource = deviceElement(devices.camera);
    }

    auto audio = std::make_shared<MediaTrack>(TrackKind::audio);
    addBranch(pipeline, audioSource, audio.get(), testSource);
    stream->addTrack(audio);
    if (videoSource) {
        auto camera = std::make_shared<MediaTrack>(TrackKind::video);
        addBranch(pipeline, videoSource, camera.get(), testSource);
        stream->addTrack(camera);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The error is read before release, which sets the pipeline to NULL and drops it together
        // with its bus.
        const std::string error = captureError(pipeline);
        stream->release();
        throw std::runtime_error(error);
    }
    // Watched only after a successful start; from here on errors are logged, not thrown.
    watchBus(pipeline, QStringLiteral("capture"));
    return stream;
}

CaptureStream::~CaptureStream()
{
    release();
}

void CaptureStream::release()
{
    // Makes release safe to call twice, as the destructor calls it again after an explicit
    // release.
    if (!m_pipeline)
        return;
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    m_pipeline.reset();
}

} // namespace halvern::engine
