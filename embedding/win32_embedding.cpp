// The Win32 host's embedding in the product: the C boundary of
// host_embedding.h over the Qt embedding (Engine, ViewController,
// QtBinaryMessenger). Qt's event dispatcher runs inside the host's own
// message loop, through its internal message window.

#include "host_embedding.h"
#include "monitor_dpi.h"

#include "engine.h"
#include "view_controller.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct HalvernPluginRegistrar {
    std::string name;
    bool registered = false;
};

struct HalvernEngine {
    std::unique_ptr<halvern::Engine> engine;
    QStringList arguments;
    std::map<std::string, HalvernPluginRegistrar> registrars;
    // The view made on this engine, once there is one.
    halvern::ViewController *view = nullptr;
    std::function<void()> pendingFrameCallback;
};

struct HalvernViewController {
    std::unique_ptr<HalvernEngine> engine;
    std::unique_ptr<halvern::ViewController> view;
};

namespace {

// Relative project paths are taken from the program's folder, not from the
// current directory, so the program starts from anywhere.
QString projectPath(const wchar_t *path)
{
    const QString text = QString::fromWCharArray(path);
    if (QFileInfo(text).isAbsolute())
        return QDir::cleanPath(text);
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                           + QDir::fromNativeSeparators(text));
}

// Qt needs its application object before any widget; the host has no
// arguments for Qt itself.
void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "halvern";
    static char *argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QApplication::setApplicationName(QStringLiteral("halvern"));
    QApplication::setApplicationDisplayName(QStringLiteral("halvern"));
}

} // namespace

extern "C" {

HalvernEngine *halvern_engine_create(const HalvernEngineProperties *properties)
{
    ensureApplication();
    auto engine = std::make_unique<HalvernEngine>();
    // The assets folder and the library sit in the one project folder.
    const QString library = projectPath(properties->app_library_path);
    engine->engine = std::make_unique<halvern::Engine>(QFileInfo(library).absolutePath());
    if (!engine->engine->load()) {
        std::fprintf(stderr, "halvern: cannot load the application library: %s\n",
                     qPrintable(engine->engine->errorString()));
        return nullptr;
    }
    for (int i = 0; i < properties->entrypoint_argc; ++i)
        engine->arguments.append(QString::fromUtf8(properties->entrypoint_argv[i]));
    return engine.release();
}

void halvern_engine_destroy(HalvernEngine *engine)
{
    delete engine;
}

void halvern_engine_shut_down(HalvernEngine *engine)
{
    engine->engine->shutDown();
}

HalvernViewController *halvern_view_controller_create(int width, int height, HalvernEngine *engine)
{
    auto controller = std::make_unique<HalvernViewController>();
    controller->engine.reset(engine);
    controller->view = std::make_unique<halvern::ViewController>();
    QWidget *view = controller->view->view();
    view->setWindowFlags(Qt::FramelessWindowHint);
    view->resize(width, height);
    HWND window = reinterpret_cast<HWND>(view->winId());
    if (!window)
        return nullptr;
    // A child of the host's window, not a top-level window of its own.
    SetWindowLongPtrW(window, GWL_STYLE, (GetWindowLongPtrW(window, GWL_STYLE) & ~WS_POPUP) | WS_CHILD);
    view->show();
    engine->view = controller->view.get();
    if (engine->pendingFrameCallback)
        engine->view->onNextFrame(std::exchange(engine->pendingFrameCallback, nullptr));
    engine->engine->run(engine->arguments, *controller->view);
    return controller.release();
}

void halvern_view_controller_destroy(HalvernViewController *controller)
{
    delete controller;
}

HalvernEngine *halvern_view_controller_get_engine(HalvernViewController *controller)
{
    return controller->engine.get();
}

HWND halvern_view_controller_get_view_window(HalvernViewController *controller)
{
    return reinterpret_cast<HWND>(controller->view->view()->winId());
}

void halvern_view_controller_force_redraw(HalvernViewController *controller)
{
    controller->view->forceRedraw();
}

BOOL halvern_view_controller_handle_top_level_window_proc(HalvernViewController *, HWND, UINT, WPARAM, LPARAM,
                                                          LRESULT *)
{
    // Qt's windows get their own messages; the host's frame has nothing for Qt.
    return FALSE;
}

HalvernMessenger *halvern_engine_get_messenger(HalvernEngine *engine)
{
    return &engine->engine->messenger();
}

HalvernPluginRegistrar *halvern_engine_get_plugin_registrar(HalvernEngine *engine, const char *plugin_name)
{
    HalvernPluginRegistrar &registrar = engine->registrars[plugin_name];
    registrar.name = plugin_name;
    return &registrar;
}

void halvern_engine_set_next_frame_callback(HalvernEngine *engine, void (*callback)(void *), void *user_data)
{
    std::function<void()> once = [callback, user_data] { callback(user_data); };
    if (engine->view)
        engine->view->onNextFrame(std::move(once));
    else
        engine->pendingFrameCallback = std::move(once);
}

void halvern_engine_reload_system_fonts(HalvernEngine *)
{
    // Qt's Windows platform plug-in rereads the fonts when its own windows
    // hear of the change.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->internalWinId())
            PostMessageW(reinterpret_cast<HWND>(widget->internalWinId()), WM_FONTCHANGE, 0, 0);
}

void halvern_plugin_registrar_register(HalvernPluginRegistrar *registrar)
{
    registrar->registered = true;
}

UINT halvern_get_dpi_for_monitor(HMONITOR monitor)
{
    return halvern::monitorDpi(monitor);
}

void halvern_resync_output_streams(void)
{
    // The application writes through the C runtime it shares with the host,
    // whose streams the host has just reopened on the console.
}

} // extern "C"
