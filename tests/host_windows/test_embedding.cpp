// A desktop embedding for testing the Win32 host under Wine: a plain child
// window that paints a first frame, a messenger that queues method calls
// through the host's message loop, and a record of everything the host asked.

#include "binary_messenger.h"
#include "host_embedding.h"
#include "monitor_dpi.h"
#include "shell_calls.h"
#include "test_record.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using halvern::testing::className;
using halvern::testing::record;
using halvern::testing::utf8;

namespace {

// Private message in the WM_APP range; its lparam carries a heap-allocated std::function.
constexpr UINT runQueued = WM_APP + 1;

// Runs work on the host's thread from its message loop, after the caller returned.
class Dispatcher {
public:
    // A message-only window (HWND_MESSAGE) on the creating thread, so queued work runs on that
    // thread's message loop.
    Dispatcher()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"HalvernTestDispatch";
        RegisterClassW(&windowClass);
        m_window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
    }
    ~Dispatcher() { DestroyWindow(m_window); }

    void post(std::function<void()> work)
    {
        // The message takes ownership of the heap function; windowProc deletes it after running
        // it.
        PostMessageW(m_window, runQueued, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message != runQueued)
            return DefWindowProcW(window, message, wparam, lparam);
        // Taking the pointer back into unique_ptr deletes the function after it runs, even if it
        // throws.
        std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()> *>(lparam));
        (*work)();
        return 0;
    }

    HWND m_window;
};

// Every send is handled, and every reply delivered, on a later turn of the message loop, never
// inside the caller's own call.
class QueuedMessenger : public halvern::BinaryMessenger {
public:
    explicit QueuedMessenger(Dispatcher &dispatcher) : m_dispatcher(dispatcher) {}

    void send(const std::string &channel, halvern::BinaryMessage message, halvern::BinaryReply onReply) override
    {
        m_dispatcher.post([this, channel, message = std::move(message), onReply = std::move(onReply)] {
            const auto found = m_handlers.find(channel);
            if (found == m_handlers.end()) {
                // With no handler on the channel, the reply is an empty message, given from the
                // posted work rather than from inside send.
                onReply({});
                return;
            }
            // The handler is copied, so it keeps running if it replaces or removes itself during
            // the call.
            halvern::BinaryMessageHandler handler = found->second;
            handler(message, [this, onReply](halvern::BinaryMessage reply) {
                // The reply is posted once more, so it reaches the sender on a later turn than the
                // one in which the handler replied.
                m_dispatcher.post([onReply, reply = std::move(reply)] { onReply(reply); });
            });
        });
    }

    void setMessageHandler(const std::string &channel, halvern::BinaryMessageHandler handler) override
    {
        // An empty handler removes the channel; later sends to it get the empty reply.
        if (handler)
            m_handlers[channel] = std::move(handler);
        else
            m_handlers.erase(channel);
    }

private:
    Dispatcher &m_dispatcher;
    std::map<std::string, halvern::BinaryMessageHandler> m_handlers;
};

// The window of the host whose showing is recorded, whatever shows it.
LRESULT CALLBACK watchShowing(int code, WPARAM wparam, LPARAM lparam)
{
    // A WH_CALLWNDPROC hook sees messages before the window does; only WM_SHOWWINDOW with wParam
    // TRUE to the host's main window counts.
    const auto *message = reinterpret_cast<const CWPSTRUCT *>(lparam);
    if (code == HC_ACTION && message->message == WM_SHOWWINDOW && message->wParam
        && className(message->hwnd) == "HOST_RUNNER_WIN32_WINDOW")
        record("shown");
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// What the overlay icon looks like: its size and the colour at its centre.
std::string describeIcon(HICON icon)
{
    // A null icon gives "none" and one GetIconInfo refuses gives "invalid".
    if (!icon)
        return "none";
    ICONINFO info{};
    if (!GetIconInfo(icon, &info))
        return "invalid";
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(format.bmiHeader);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for top-down rows, so row 0 is the top. For a 16x16 icon the centre
    // is pixel 8 * 16 + 8 = 136; alpha is masked off.
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    // GetIconInfo hands back bitmaps the caller must delete.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    const std::uint32_t centre = pixels[(bitmap.bmHeight / 2) * bitmap.bmWidth + bitmap.bmWidth / 2];
    char text[64];
    std::snprintf(text, sizeof(text), "%ldx%ld centre=%06X", bitmap.bmWidth, bitmap.bmHeight, centre & 0xFFFFFF);
    return text;
}

// Records the calls Wine carries out without effect, then makes them.
void watchShellCalls()
{
    // A static copy of the table made before the entries are replaced; the capture-less lambdas
    // reach the original functions through it.
    static const halvern::ShellCalls real = halvern::shellCalls();
    halvern::ShellCalls &calls = halvern::shellCalls();
    calls.setOverlayIcon = [](ITaskbarList3 *taskbar, HWND window, HICON icon, LPCWSTR description) -> HRESULT {
        record("overlay window=" + className(window) + " icon=" + describeIcon(icon)
               + " description=" + utf8(description));
        wchar_t forced[32];
        // HALVERN_TEST_OVERLAY_HRESULT, read as hex, is returned instead of making the call;
        // "80004005" gives 0x80004005.
        if (GetEnvironmentVariableW(L"HALVERN_TEST_OVERLAY_HRESULT", forced, 32))
            return static_cast<HRESULT>(std::wcstoul(forced, nullptr, 16));
        return real.setOverlayIcon(taskbar, window, icon, description);
    };
    calls.setWindowAttribute = [](HWND window, DWORD attribute, LPCVOID value, DWORD size) -> HRESULT {
        record("titlebar window=" + className(window) + " attribute=" + std::to_string(attribute)
               + " size=" + std::to_string(size) + " dark=" + std::to_string(*static_cast<const BOOL *>(value)));
        return real.setWindowAttribute(window, attribute, value, size);
    };
    calls.flashWindow = [](PFLASHWINFO info) -> BOOL {
        record("flash window=" + className(info->hwnd) + " size=" + std::to_string(info->cbSize)
               + " flags=" + std::to_string(info->dwFlags) + " count=" + std::to_string(info->uCount)
               + " timeout=" + std::to_string(info->dwTimeout));
        return real.flashWindow(info);
    };
}

// From the program's start: the host applies the title-bar theme before it
// makes the engine.
const bool watching = [] {
    // This runs when the library's statics are initialised, on the loading thread, so the hook and
    // the replaced calls are in place before the host uses them.
    SetWindowsHookExW(WH_CALLWNDPROC, watchShowing, nullptr, GetCurrentThreadId());
    watchShellCalls();
    return true;
}();

} // namespace

struct HalvernPluginRegistrar {
    std::string name;
};

struct HalvernEngine {
    HMODULE library = nullptr;
    HalvernAppEntry entry = nullptr;
    // arguments owns the strings and argv points into them; argv is filled only after arguments is
    // complete, so no reallocation moves the strings.
    std::vector<std::string> arguments;
    std::vector<const char *> argv;
    std::string assets;
    Dispatcher dispatcher;
    // Declared after dispatcher, so it is built after the dispatcher and destroyed before it.
    QueuedMessenger messenger{dispatcher};
    std::map<std::string, HalvernPluginRegistrar> registrars;
    // One pending next-frame callback; force_redraw clears it as it runs it.
    void (*frameCallback)(void *) = nullptr;
    void *frameUserData = nullptr;
    // Points at assets and messenger inside this engine, so the engine stays at one address and is
    // handed out by pointer.
    HalvernEmbedding embedding{};
    // Makes shut down happen once: later calls return without recording.
    bool shutDown = false;

    ~HalvernEngine()
    {
        if (library)
            FreeLibrary(library);
    }
};

struct HalvernViewController {
    // Ownership of the engine passes to the controller as soon as the controller is created.
    std::unique_ptr<HalvernEngine> engine;
    HWND view = nullptr;
    HBITMAP frame = nullptr;
};

namespace {

LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Only WM_PAINT is handled here; until force_redraw has made a frame, nothing is drawn.
    if (message != WM_PAINT)
        return DefWindowProcW(window, message, wparam, lparam);
    PAINTSTRUCT paint;
    HDC target = BeginPaint(window, &paint);
    // The controller pointer is stored after CreateWindowExW returns, so a paint before that finds
    // null and draws nothing.
    auto *controller = reinterpret_cast<HalvernViewController *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (controller && controller->frame) {
        HDC source = CreateCompatibleDC(target);
        HGDIOBJ previous = SelectObject(source, controller->frame);
        RECT area;
        GetClientRect(window, &area);
        BitBlt(target, 0, 0, area.right, area.bottom, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
    }
    EndPaint(window, &paint);
    return 0;
}

} // namespace

extern "C" {

HalvernEngine *halvern_engine_create(const HalvernEngineProperties *properties)
{
    record("engine assets=" + utf8(properties->assets_path) + " icu=" + utf8(properties->icu_data_path)
           + " library=" + utf8(properties->app_library_path));

    auto engine = std::make_unique<HalvernEngine>();
    engine->library = LoadLibraryW(properties->app_library_path);
    if (engine->library)
        engine->entry = reinterpret_cast<HalvernAppEntry>(
            reinterpret_cast<void *>(GetProcAddress(engine->library, HALVERN_APP_ENTRY_SYMBOL)));
    // A library that does not load, or lacks the entry symbol, gives "engine failed" and null;
    // unique_ptr then frees the engine and its library.
    if (!engine->entry) {
        record("engine failed");
        return nullptr;
    }
    for (int i = 0; i < properties->entrypoint_argc; ++i)
        engine->arguments.emplace_back(properties->entrypoint_argv[i]);
    for (const std::string &argument : engine->arguments)
        engine->argv.push_back(argument.c_str());
    engine->assets = utf8(properties->assets_path);
    // The third field is left null; the other pointers lead into this engine.
    engine->embedding =
        HalvernEmbedding{HALVERN_EMBEDDING_VERSION, engine->assets.c_str(), nullptr, &engine->messenger};
    return engine.release();
}

void halvern_engine_destroy(HalvernEngine *engine)
{
    delete engine;
}

void halvern_engine_shut_down(HalvernEngine *engine)
{
    if (engine->shutDown)
        return;
    engine->shutDown = true;
    record("shut down");
}

HalvernViewController *halvern_view_controller_create(int width, int height, HalvernEngine *engine)
{
    record("view " + std::to_string(width) + "x" + std::to_string(height));
    auto controller = std::make_unique<HalvernViewController>();
    // Because the controller owns the engine, returning null on a failed view also destroys the
    // engine.
    controller->engine.reset(engine);

    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = viewProc;
    viewClass.hInstance = GetModuleHandleW(nullptr);
    viewClass.lpszClassName = L"HalvernTestView";
    RegisterClassW(&viewClass);
    // HALVERN_TEST_FAIL_VIEW makes the view fail as a view without a
    // graphics context would.
    if (!GetEnvironmentVariableW(L"HALVERN_TEST_FAIL_VIEW", nullptr, 0))
        controller->view = CreateWindowExW(0, viewClass.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                           GetDesktopWindow(), nullptr, viewClass.hInstance, nullptr);
    if (!controller->view) {
        record("view failed");
        return nullptr;
    }
    // Stored before the entry is posted, so paints caused by the application find the controller.
    SetWindowLongPtrW(controller->view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));

    // The application starts once the host's message loop runs.
    engine->dispatcher.post(
        [engine] { engine->entry(static_cast<int>(engine->argv.size()), engine->argv.data(), &engine->embedding); });
    return controller.release();
}

void halvern_view_controller_destroy(HalvernViewController *controller)
{
    record("view destroyed");
    if (controller->view)
        DestroyWindow(controller->view);
    if (controller->frame)
        DeleteObject(controller->frame);
    delete controller;
}

HalvernEngine *halvern_view_controller_get_engine(HalvernViewController *controller)
{
    return controller->engine.get();
}

HWND halvern_view_controller_get_view_window(HalvernViewController *controller)
{
    return controller->view;
}

// The bitmap is made once, at the client size of the first redraw; later redraws refill it at that
// size.
void halvern_view_controller_force_redraw(HalvernViewController *controller)
{
    RECT area;
    GetClientRect(controller->view, &area);
    HDC screen = GetDC(nullptr);
    if (!controller->frame)
        controller->frame = CreateCompatibleBitmap(screen, area.right, area.bottom);
    HDC target = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(target, controller->frame);
    HBRUSH background = CreateSolidBrush(RGB(0xF5, 0xF7, 0xFA));
    FillRect(target, &area, background);
    DeleteObject(background);
    SelectObject(target, previous);
    DeleteDC(target);
    ReleaseDC(nullptr, screen);
    // Invalidating without erasing lets viewProc copy the bitmap over the area.
    InvalidateRect(controller->view, nullptr, FALSE);
    record("frame");

    HalvernEngine *engine = controller->engine.get();
    engine->dispatcher.post([engine] {
        // exchange clears the callback before calling it, so one set during the call waits for the
        // next frame.
        if (auto callback = std::exchange(engine->frameCallback, nullptr))
            callback(engine->frameUserData);
    });
}

BOOL halvern_view_controller_handle_top_level_window_proc(HalvernViewController *, HWND, UINT, WPARAM, LPARAM,
                                                          LRESULT *)
{
    // Always FALSE, so the host handles every top-level window message itself.
    return FALSE;
}

HalvernMessenger *halvern_engine_get_messenger(HalvernEngine *engine)
{
    return &engine->messenger;
}

HalvernPluginRegistrar *halvern_engine_get_plugin_registrar(HalvernEngine *engine, const char *plugin_name)
{
    record(std::string("registrar ") + plugin_name);
    // operator[] makes one registrar per name; asking again for a name gives the same pointer,
    // which std::map keeps stable.
    HalvernPluginRegistrar &registrar = engine->registrars[plugin_name];
    registrar.name = plugin_name;
    return &registrar;
}

void halvern_engine_set_next_frame_callback(HalvernEngine *engine, void (*callback)(void *), void *user_data)
{
    engine->frameCallback = callback;
    engine->frameUserData = user_data;
}

void halvern_engine_reload_system_fonts(HalvernEngine *)
{
    record("fonts reloaded");
}

void halvern_plugin_registrar_register(HalvernPluginRegistrar *registrar)
{
    record("plugin " + registrar->name);
}

UINT halvern_get_dpi_for_monitor(HMONITOR monitor)
{
    return halvern::monitorDpi(monitor);
}

void halvern_resync_output_streams(void)
{
    record("output streams resynced");
}

} // extern "C"
