/*
 * Sets GStreamer up once per process, builds elements and bins that throw std::runtime_error on
 * failure, and moves work from GStreamer's threads to the GUI thread through queued calls on the
 * application object. awaitPromise turns a GstPromise into a coroutine result: a shared
 * PendingReply is reached from both the promise's change callback and its free callback, and
 * whichever settles it first completes the QPromise on the GUI thread. watchBus installs a sync
 * handler that drops every bus message, logging errors and warnings and asking the GUI thread to
 * redistribute latency.
 */
#include "call/engine_gst.h"

#include "core/log.h"
#include "core/log_channels.h"

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QCoroFuture>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace halvern::engine {

const QString &channel = channels::webrtcEngine;

void ensureInitialized()
{
#ifdef __GLIBC__
    // glibc gives each thread that allocates an arena of its own, up to eight
    // per core, and keeps what it frees there. Every call starts a few dozen
    // streaming threads: ten calls left 220 MB resident, 95 MB with two arenas.
    static std::once_flag arenas;
    // The arena limit is applied only once per process, and only when MALLOC_ARENA_MAX is unset,
    // so a value set in the environment wins.
    std::call_once(arenas, [] {
        if (qEnvironmentVariableIsEmpty("MALLOC_ARENA_MAX"))
            mallopt(M_ARENA_MAX, 2);
    });
#endif
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

void trimHeap()
{
#ifdef __GLIBC__
    // Hands free heap memory back to the system; blocking.
    malloc_trim(0);
#endif
}

GstElement *parseBin(const char *description)
{
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(description, TRUE, &error);
    // A null bin means the parse failed; the parser's message becomes the exception text.
    if (!bin) {
        const QString text = errorMessage(error);
        g_clear_error(&error);
        throw std::runtime_error(text.toStdString());
    }
    // A bin can come back with a recoverable error still set; that error is dropped.
    g_clear_error(&error);
    return bin;
}

GstElement *makeElement(const char *factory, const char *name)
{
    GstElement *element = gst_element_factory_make(factory, name);
    if (!element)
        throw std::runtime_error(std::string("missing GStreamer element: ") + factory);
    return element;
}

void toGuiThread(std::function<void()> f)
{
    // The queued invocation runs `f` in the application object's thread once its event loop gets
    // there, whichever thread called.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

QString errorMessage(const GError *error)
{
    return error ? QString::fromUtf8(error->message) : QStringLiteral("unknown engine error");
}

namespace {

// Reached from two GStreamer callbacks; `settled` makes sure the QPromise is finished exactly
// once.
struct PendingReply {
    QPromise<StructurePtr> promise;
    std::atomic<bool> settled = false;
};
using PendingPtr = std::shared_ptr<PendingReply>;

void settle(const PendingPtr &pending, StructurePtr reply, QString error)
{
    // exchange returns the old flag, so only the first caller goes on; a later free callback after
    // a reply returns here.
    if (pending->settled.exchange(true))
        return;
    toGuiThread([pending, reply = std::move(reply), error = std::move(error)] {
        if (error.isEmpty())
            pending->promise.addResult(reply);
        else
            pending->promise.setException(std::make_exception_ptr(std::runtime_error(error.toStdString())));
        pending->promise.finish();
    });
}

// Runs on webrtcbin's own thread.
void onPromiseChanged(GstPromise *promise, gpointer data)
{
    const PendingPtr &pending = *static_cast<PendingPtr *>(data);
    // The change callback runs once a result is set, so this wait returns at once with that
    // result.
    switch (gst_promise_wait(promise)) {
    case GST_PROMISE_RESULT_REPLIED: {
        const GstStructure *reply = gst_promise_get_reply(promise);
        if (reply && gst_structure_has_field(reply, "error")) {
            GError *error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            settle(pending, nullptr, errorMessage(error));
            g_clear_error(&error);
            return;
        }
        // The reply belongs to the GstPromise and is freed with it, so a copy is handed on.
        settle(pending, reply ? StructurePtr(gst_structure_copy(reply), StructureFree()) : nullptr, {});
        return;
    }
    case GST_PROMISE_RESULT_INTERRUPTED:
        settle(pending, nullptr, QStringLiteral("the engine interrupted the request"));
        return;
    default:
        settle(pending, nullptr, QStringLiteral("the engine did not answer the request"));
        return;
    }
}

void onPromiseFreed(gpointer data)
{
    auto *pending = static_cast<PendingPtr *>(data);
    // Settles only if no reply came, e.g. when the promise is freed unanswered; the heap
    // PendingPtr made in awaitPromise is deleted here in every case.
    settle(*pending, nullptr, QStringLiteral("the engine dropped the request"));
    delete pending;
}

} // namespace

QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise *promise)> issue)
{
    auto pending = std::make_shared<PendingReply>();
    QFuture<StructurePtr> future = pending->promise.future();
    // Started before the request is issued, so a reply that arrives at once still finds a running
    // promise.
    pending->promise.start();
    GstPromise *promise = gst_promise_new_with_change_func(onPromiseChanged, new PendingPtr(pending), onPromiseFreed);
    issue(promise);
    // Drops this function's reference; if no one else kept one, the free callback runs and the
    // future fails with "dropped".
    gst_promise_unref(promise);
    co_return co_await future;
}

namespace {

// Elements that join a playing pipeline (a remote track's sink, the echo
// probe before it) learn its latency only when it is distributed anew.
void redistributeLatency(GstMessage *message)
{
    GstObject *top = GST_OBJECT(gst_object_ref(GST_MESSAGE_SRC(message)));
    // Walks up to the outermost parent, holding one reference at each step.
    while (GstObject *parent = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = parent;
    }
    if (!GST_IS_BIN(top)) {
        gst_object_unref(top);
        return;
    }
    std::shared_ptr<GstObject> pipeline(top, gst_object_unref);
    // The lambda's copy of the shared pointer keeps the pipeline referenced until the GUI thread
    // has recalculated its latency.
    toGuiThread([pipeline] { gst_bin_recalculate_latency(GST_BIN(pipeline.get())); });
}

// A sync handler that drops a message must release it itself.
GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    const auto type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_LATENCY)
        redistributeLatency(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
        GError *error = nullptr;
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, nullptr);
        else
            gst_message_parse_warning(message, &error, nullptr);
        // `data` is the QString given to watchBus, used as the line's prefix.
        const QString line =
            *static_cast<QString *>(data)
            + (type == GST_MESSAGE_ERROR ? QLatin1String(" error from ") : QLatin1String(" warning from "))
            + QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + QLatin1String(": ") + errorMessage(error);
        g_clear_error(&error);
        toGuiThread([line] { log(line, channel); });
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void freeWhat(gpointer data)
{
    delete static_cast<QString *>(data);
}

} // namespace

void watchBus(GstElement *pipeline, const QString &what)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    // Messages queued so far hold references to the pipeline's elements.
    gst_bus_set_flushing(bus, TRUE);
    gst_bus_set_flushing(bus, FALSE);
    // The bus owns the heap QString and frees it through freeWhat when the handler is replaced or
    // the bus goes away.
    gst_bus_set_sync_handler(bus, onBusMessage, new QString(what), freeWhat);
    gst_object_unref(bus);
}

} // namespace halvern::engine
