#pragma once

// What a Win32 host program asks of the desktop embedding: engine, view,
// messenger, plug-in registrars and the window-message hook. Plain C types
// only (Win32 handles and opaque pointers), so a host links against any
// implementation: the Qt embedding in the product, a small one in tests.

#include <windows.h>

#include "app_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HalvernEngine HalvernEngine;
typedef struct HalvernViewController HalvernViewController;
typedef struct HalvernPluginRegistrar HalvernPluginRegistrar;

// The engine project. Strings are copied by halvern_engine_create.
typedef struct HalvernEngineProperties {
    const wchar_t *assets_path;         // the assets folder inside the project folder
    const wchar_t *icu_data_path;       // the ICU data file (unused when ICU comes with the system)
    const wchar_t *app_library_path;    // the application library
    int entrypoint_argc;                // arguments for the application's entry, UTF-8,
    const char *const *entrypoint_argv; // without the program name
} HalvernEngineProperties;

// Loads the application library; null when the engine cannot be made.
HalvernEngine *halvern_engine_create(const HalvernEngineProperties *properties);
// Only for an engine that never went to a view controller.
void halvern_engine_destroy(HalvernEngine *engine);
// Quitting or the end of the session: the application stops taking new
// work, finishes its saves (for at most a few seconds) and releases what it
// holds. Returns when it has; later calls do nothing.
void halvern_engine_shut_down(HalvernEngine *engine);

// A view of `width` x `height` pixels on `engine`, which it then owns and
// starts: the application's entry runs once the message loop does. Null when
// the view cannot be made; the engine is destroyed then too.
HalvernViewController *halvern_view_controller_create(int width, int height, HalvernEngine *engine);
// Destroys the view and its engine.
void halvern_view_controller_destroy(HalvernViewController *controller);
HalvernEngine *halvern_view_controller_get_engine(HalvernViewController *controller);
// The view's native child window, to be parented into the host's window.
HWND halvern_view_controller_get_view_window(HalvernViewController *controller);
// Produces a frame now, so that the next-frame callback can run.
void halvern_view_controller_force_redraw(HalvernViewController *controller);
// The first look at every message of the top-level window. True when the
// view consumed it; `*result` is then the message's result.
BOOL halvern_view_controller_handle_top_level_window_proc(HalvernViewController *controller, HWND window, UINT message,
                                                          WPARAM wparam, LPARAM lparam, LRESULT *result);

// The channels between host and application; owned by the engine.
HalvernMessenger *halvern_engine_get_messenger(HalvernEngine *engine);
// The registrar of the plug-in `plugin_name`; owned by the engine.
HalvernPluginRegistrar *halvern_engine_get_plugin_registrar(HalvernEngine *engine, const char *plugin_name);
// `callback(user_data)` runs once, on the host's thread, after the next frame.
void halvern_engine_set_next_frame_callback(HalvernEngine *engine, void (*callback)(void *), void *user_data);
void halvern_engine_reload_system_fonts(HalvernEngine *engine);

// Marks the registrar's plug-in as present in this host.
void halvern_plugin_registrar_register(HalvernPluginRegistrar *registrar);

UINT halvern_get_dpi_for_monitor(HMONITOR monitor);
// Points the engine's own output streams at a console opened after start.
void halvern_resync_output_streams(void);

#ifdef __cplusplus
}
#endif
