#pragma once

#include "engine_project.h"
#include "taskbar_badge_handler.h"
#include "win32_window.h"

#include "host_embedding.h"

#include <memory>

namespace halvern {

// The main window: the engine's view as its only content, the native
// plug-ins and the badge handler.
class ContentWindow : public Win32Window {
public:
    explicit ContentWindow(EngineProject project);
    ~ContentWindow() override;

protected:
    bool OnWindowCreated() override;
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    void OnWindowDestroyed() override;

private:
    struct ViewControllerDeleter {
        void operator()(HalvernViewController *controller) const { halvern_view_controller_destroy(controller); }
    };

    EngineProject m_project;
    std::unique_ptr<HalvernViewController, ViewControllerDeleter> m_viewController;
    std::unique_ptr<TaskbarBadgeHandler> m_badgeHandler;
};

} // namespace halvern
