// Linked into every test program. GLib's pooled threads (GStreamer's
// streaming tasks among them) exit when idle or when too many are unused;
// one that exits while the leak checker stops the process at exit crashes the
// checker. Kept for the life of the test, they are parked, never exiting.

#include <glib.h>

namespace {

struct SteadyThreads {
    SteadyThreads()
    {
        g_thread_pool_set_max_unused_threads(-1);
        g_thread_pool_set_max_idle_time(0);
    }
};

const SteadyThreads steadyThreads;

} // namespace
