/*
 * Builds the main window's content on top of Win32Window. Once the window exists, it creates the
 * engine from the project and hands it to a view controller that owns it. It then registers both
 * native plug-ins and the badge handler, and attaches the view as the child filling the client
 * area. The embedding sees each message first. Teardown runs in a fixed order: engine shutdown,
 * then the badge handler, then the view controller, which deletes the engine with it.
 */
#include "content_window.h"

#include "native_plugins.h"

namespace halvern {

namespace {
HalvernEngine *createEngine(const EngineProject &project)
{
    // The strings stay in m_project, so these pointers outlive the create call, which copies them.
    std::vector<const char *> argv;
    for (const std::string &argument : project.arguments)
        argv.push_back(argument.c_str());
    const HalvernEngineProperties properties{project.assetsPath.c_str(), project.icuDataPath.c_str(),
                                             project.appLibraryPath.c_str(), static_cast<int>(argv.size()),
                                             argv.data()};
    return halvern_engine_create(&properties);
}
} // namespace

ContentWindow::ContentWindow(EngineProject project) : m_project(std::move(project))
{
}

ContentWindow::~ContentWindow()
{
    // Win32Window's destructor reaches only the base OnWindowDestroyed, so the members are
    // released here: the badge handler before the engine it listens to.
    m_badgeHandler.reset();
    m_viewController.reset();
}

bool ContentWindow::OnWindowCreated()
{
    if (!Win32Window::OnWindowCreated())
        return false;
    const RECT frame = ClientArea();
    // A failed library load returns false here, so Open fails and wWinMain exits with a failure
    // status.
    HalvernEngine *engine = createEngine(m_project);
    if (!engine)
        return false;
    m_viewController.reset(halvern_view_controller_create(frame.right - frame.left, frame.bottom - frame.top, engine));
    if (!m_viewController)
        return false;

    AudioPlaybackPluginRegisterWithRegistrar(
        halvern_engine_get_plugin_registrar(engine, HALVERN_AUDIO_PLAYBACK_PLUGIN));
    WebRtcPluginRegisterWithRegistrar(halvern_engine_get_plugin_registrar(engine, HALVERN_WEBRTC_PLUGIN));
    m_badgeHandler = std::make_unique<TaskbarBadgeHandler>(*halvern_engine_get_messenger(engine), Handle());
    AttachContent(halvern_view_controller_get_view_window(m_viewController.get()));

    // Shown only once the application's first frame is ready.
    halvern_engine_set_next_frame_callback(
        engine, [](void *window) { static_cast<ContentWindow *>(window)->ShowNormal(); }, this);
    // Forces a frame so that the next-frame callback set just above fires and shows the window.
    halvern_view_controller_force_redraw(m_viewController.get());
    return true;
}

LRESULT ContentWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (m_viewController) {
        LRESULT result = 0;
        if (halvern_view_controller_handle_top_level_window_proc(m_viewController.get(), window, message, wparam,
                                                                 lparam, &result))
            return result;
    }
    if (message == WM_FONTCHANGE && m_viewController)
        halvern_engine_reload_system_fonts(halvern_view_controller_get_engine(m_viewController.get()));
    // The session ends once every window has answered: the application's saves finish first.
    if (message == WM_ENDSESSION && wparam && m_viewController) {
        halvern_engine_shut_down(halvern_view_controller_get_engine(m_viewController.get()));
        return 0;
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void ContentWindow::OnWindowDestroyed()
{
    // The application finishes its saves while everything it uses is there.
    if (m_viewController)
        halvern_engine_shut_down(halvern_view_controller_get_engine(m_viewController.get()));
    // The handler goes first: no channel call may reach it once the engine is gone.
    m_badgeHandler.reset();
    m_viewController.reset();
}

} // namespace halvern
