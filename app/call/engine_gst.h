#pragma once

// Shared plumbing of the engine adapter: GStreamer start-up, owning pointers,
// the hop from GStreamer's threads to the GUI thread, and promise replies.

#include <QCoroTask>
#include <QString>

#include <gst/gst.h>

#include <functional>
#include <memory>

namespace halvern::engine {

extern const QString &channel; // channels::webrtcEngine

void ensureInitialized();

// Hands memory freed by a finished call back to the system; blocking.
void trimHeap();

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct StructureFree {
    void operator()(GstStructure *structure) const { gst_structure_free(structure); }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using StructurePtr = std::shared_ptr<GstStructure>;

// A bin from a launch description, its unlinked pads ghosted; throws the parser's error.
GstElement *parseBin(const char *description);

// Creates an element or throws naming the missing plug-in.
GstElement *makeElement(const char *factory, const char *name = nullptr);

// Runs `f` on the GUI thread after the current event; callable from any thread.
void toGuiThread(std::function<void()> f);

// Issues a request that replies through `promise` and resumes on the GUI
// thread with a copy of the reply (null when the engine replied nothing).
// An error in the reply, an interruption or a dropped promise throws.
QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise *promise)> issue);

// Logs the pipeline's errors and warnings on the GUI thread; nothing else of
// the bus is kept.
void watchBus(GstElement *pipeline, const QString &what);

// The error message of a GStreamer error, for error texts.
QString errorMessage(const GError *error);

} // namespace halvern::engine
