// Leaks of the libraries under us that the sanitizer must not count against
// us. The sanitizer takes its stacks by frame pointers, which these libraries
// lack, so a stack ends at the library's allocator: the allocator is all a
// suppression can name.
//
// - g_malloc: GLib grows its quark table by copying it into a larger block
//   and keeps the old one for lock-free readers; once a process has made more
//   than 2048 quarks (GStreamer makes many), the first block, allocated while
//   the library loaded, is left behind on purpose. GObjects come from GLib's
//   slices, which the sanitizer cannot see into anyway; our own objects come
//   from new and stay watched.
// - pa_xmalloc0: GStreamer's PulseAudio device provider leaves its context
//   behind when no sound server answers its probe. We call PulseAudio only
//   through GStreamer.
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:g_malloc\n"
           "leak:pa_xmalloc0\n";
}
