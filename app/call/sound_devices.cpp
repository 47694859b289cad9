#include "call/sound_devices.h"

#include "call/engine_gst.h"
#include "core/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstring>
#include <vector>

namespace halvern {

namespace {

const char *const outputQuark = "halvern-sound-output";
// What the sound server makes when no output is left (module-always-sink).
const char *const placeholderSink = "auto_null";

bool hasStringProperty(GstDevice *device, const char *property, const char *value)
{
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), property))
        return false;
    gchar *text = nullptr;
    g_object_get(device, property, &text, nullptr);
    const bool equal = text && std::strcmp(text, value) == 0;
    g_free(text);
    return equal;
}

bool isFactory(GstElement *element, const char *name)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory && std::strcmp(GST_OBJECT_NAME(factory), name) == 0;
}

// The system's default output, following it: a Pulse sink that names no
// device, else whatever autoaudiosink finds. It never provides the
// pipeline's clock, so swapping it leaves the call's clock alone.
GstElement *makeDefaultSink()
{
    GstElement *sink = gst_element_factory_make("pulsesink", nullptr);
    if (sink && gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
        g_object_set(sink, "provide-clock", FALSE, nullptr);
        return sink;
    }
    if (sink) {
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(gst_object_ref_sink(sink));
    }
    return engine::makeElement("autoaudiosink");
}

GstElement *makeSilentSink()
{
    GstElement *sink = engine::makeElement("fakesink");
    g_object_set(sink, "sync", TRUE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    return sink;
}

// One output bin: its ghost pad feeds `sink`. Swaps run one at a time
// under `mutex` on the media threads, never on the streaming thread: a sink
// whose stream the sound server killed may block there until it is stopped.
struct Output {
    QMutex mutex;
    GstElement *bin = nullptr; // owns this state through qdata
    GstPad *ghost = nullptr;
    GstElement *sink = nullptr;
    bool silent = false;
    // Counts swaps begun and ended: a push that saw one happen was cut by it.
    std::atomic<unsigned> swaps{0};
    std::atomic<bool> lost{false};
};

QMutex outputsMutex;
std::vector<Output *> outputs;

void freeOutput(gpointer data)
{
    auto *output = static_cast<Output *>(data);
    {
        QMutexLocker lock(&outputsMutex);
        std::erase(outputs, output);
    }
    delete output;
}

// With `output.mutex` held. Stopping the old sink ends a push it holds with
// "flushing"; the chain below keeps that from stopping the stream.
void replaceSink(Output &output, GstElement *next)
{
    ++output.swaps;
    gst_ghost_pad_set_target(GST_GHOST_PAD(output.ghost), nullptr);
    gst_element_set_locked_state(output.sink, TRUE);
    gst_element_set_state(output.sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(output.bin), output.sink);
    gst_bin_add(GST_BIN(output.bin), next);
    gst_element_sync_state_with_parent(next);
    GstPad *target = gst_element_get_static_pad(next, "sink");
    gst_ghost_pad_set_target(GST_GHOST_PAD(output.ghost), target);
    gst_object_unref(target);
    output.sink = next;
    output.lost = false;
    ++output.swaps;
}

// Streaming thread. A failing sink (its device gone, none left) must not
// stop the call: its error stays here, the buffer is dropped, and the
// devices' watcher moves the voice to a silent sink.
GstFlowReturn guarded(Output &output, unsigned swapsBefore, GstFlowReturn result)
{
    if (result == GST_FLOW_ERROR && !output.lost.exchange(true))
        SoundDevices::reportOutputLost();
    const bool cutBySwap = swapsBefore % 2 == 1 || output.swaps != swapsBefore;
    if (result == GST_FLOW_ERROR || result == GST_FLOW_NOT_LINKED || (result == GST_FLOW_FLUSHING && cutBySwap))
        return GST_FLOW_OK;
    return result;
}

Output &outputOf(GstObject *parent)
{
    return *static_cast<Output *>(g_object_get_data(G_OBJECT(parent), outputQuark));
}

GstFlowReturn guardedChain(GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
    Output &output = outputOf(parent);
    const unsigned swaps = output.swaps;
    return guarded(output, swaps, gst_proxy_pad_chain_default(pad, parent, buffer));
}

GstFlowReturn guardedChainList(GstPad *pad, GstObject *parent, GstBufferList *list)
{
    Output &output = outputOf(parent);
    const unsigned swaps = output.swaps;
    return guarded(output, swaps, gst_proxy_pad_chain_list_default(pad, parent, list));
}

// Whether the outputs play to a silent sink, as the devices last said.
std::atomic<bool> outputsSilent{false};

// Media thread: every output to a silent sink (no device left), or every
// output to a fresh default sink (one is back; a sink whose stream the sound
// server killed meanwhile plays nothing until replaced).
void switchOutputs(bool silent)
{
    QMutexLocker listLock(&outputsMutex);
    for (Output *output : outputs) {
        QMutexLocker lock(&output->mutex);
        if (silent && output->silent)
            continue;
        replaceSink(*output, silent ? makeSilentSink() : makeDefaultSink());
        output->silent = silent;
    }
}

} // namespace

SoundDevices &SoundDevices::instance()
{
    // Lives for the whole run, as every object the application makes.
    static SoundDevices *devices = new SoundDevices;
    return *devices;
}

std::optional<QString> SoundDevices::missingSentence() const
{
    if (!m_speakersFound && !m_microphoneFound)
        return QStringLiteral("No speakers or microphone were found on this device. The call goes on silent.");
    if (!m_speakersFound)
        return QStringLiteral("No speakers or headphones were found on this device. The call goes on without sound.");
    if (!m_microphoneFound)
        return QStringLiteral("No microphone was found on this device. The call goes on without your voice.");
    return std::nullopt;
}

void SoundDevices::watch(bool microphone)
{
    engine::toGuiThread([microphone] {
        SoundDevices &devices = instance();
        devices.m_microphoneWatched = devices.m_microphoneWatched || microphone;
        devices.startWatching();
        devices.recount();
    });
}

void SoundDevices::reportOutputLost()
{
    engine::toGuiThread([] {
        SoundDevices &devices = instance();
        log(QStringLiteral("sound output lost, going on silent"), engine::channel);
        devices.m_outputLost = true;
        devices.recount();
    });
}

void SoundDevices::startWatching()
{
    if (m_monitor)
        return;
    engine::ensureInitialized();
    m_monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(m_monitor, "Audio/Sink", nullptr);
    gst_device_monitor_add_filter(m_monitor, "Audio/Source", nullptr);
    GstBus *bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer) {
            const auto type = GST_MESSAGE_TYPE(message);
            bool sinkAdded = false;
            if (type == GST_MESSAGE_DEVICE_ADDED) {
                GstDevice *device = nullptr;
                gst_message_parse_device_added(message, &device);
                sinkAdded = gst_device_has_classes(device, "Audio/Sink");
                gst_object_unref(device);
            }
            if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED
                || type == GST_MESSAGE_DEVICE_CHANGED) {
                engine::toGuiThread([sinkAdded] {
                    SoundDevices &devices = instance();
                    // A new output may take what the lost one played.
                    devices.m_outputLost = devices.m_outputLost && !sinkAdded;
                    devices.recount();
                });
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    if (!gst_device_monitor_start(m_monitor)) {
        log(QStringLiteral("sound devices cannot be watched"), engine::channel);
        gst_object_unref(m_monitor);
        m_monitor = nullptr;
    }
}

void SoundDevices::recount()
{
    if (!m_monitor)
        return;
    bool speakers = false;
    bool microphone = false;
    GList *devices = gst_device_monitor_get_devices(m_monitor);
    for (GList *item = devices; item; item = item->next) {
        auto *device = GST_DEVICE(item->data);
        if (gst_device_has_classes(device, "Audio/Sink")
            && !hasStringProperty(device, "internal-name", placeholderSink))
            speakers = true;
        else if (gst_device_has_classes(device, "Audio/Source") && !engine::isMonitorSource(device))
            microphone = true;
    }
    g_list_free_full(devices, gst_object_unref);
    set(speakers && !m_outputLost, microphone || !m_microphoneWatched);
}

void SoundDevices::set(bool speakers, bool microphone)
{
    if (speakers == m_speakersFound && microphone == m_microphoneFound)
        return;
    if (speakers != m_speakersFound) {
        outputsSilent = !speakers;
        spawn(runOnPool(mediaPool(), [speakers] { switchOutputs(!speakers); }), QStringLiteral("sound output switch"),
              engine::channel);
    }
    m_speakersFound = speakers;
    m_microphoneFound = microphone;
    log(QLatin1String("sound devices speakers=") + (speakers ? QLatin1String("yes") : QLatin1String("no"))
            + QLatin1String(" microphone=") + (microphone ? QLatin1String("yes") : QLatin1String("no")),
        engine::channel);
    emit changed();
}

GstElement *engine::makeSoundOutput()
{
    SoundDevices::watch(false);
    auto *output = new Output;
    output->bin = gst_bin_new(nullptr);
    output->silent = outputsSilent;
    output->sink = output->silent ? makeSilentSink() : makeDefaultSink();
    gst_bin_add(GST_BIN(output->bin), output->sink);
    GstPad *target = gst_element_get_static_pad(output->sink, "sink");
    output->ghost = gst_ghost_pad_new("sink", target);
    gst_object_unref(target);
    gst_pad_set_chain_function(output->ghost, guardedChain);
    gst_pad_set_chain_list_function(output->ghost, guardedChainList);
    gst_element_add_pad(output->bin, output->ghost);
    g_object_set_data_full(G_OBJECT(output->bin), outputQuark, output, freeOutput);
    QMutexLocker lock(&outputsMutex);
    outputs.push_back(output);
    return output->bin;
}

bool engine::isMonitorSource(GstDevice *device)
{
    GstStructure *properties = gst_device_get_properties(device);
    if (!properties)
        return false;
    const gchar *deviceClass = gst_structure_get_string(properties, "device.class");
    const bool monitor = deviceClass && std::strcmp(deviceClass, "monitor") == 0;
    gst_structure_free(properties);
    return monitor;
}

GstElement *engine::makeMicrophone(GstDevice *device)
{
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element) {
        gchar *name = gst_device_get_display_name(device);
        const std::string text = std::string("could not open the device ") + (name ? name : "");
        g_free(name);
        throw std::runtime_error(text);
    }
    SoundDevices::watch(true);
    // Naming no device is what lets the sound server move the stream.
    if (isFactory(element, "pulsesrc"))
        g_object_set(element, "device", nullptr, nullptr);
    return element;
}

} // namespace halvern
