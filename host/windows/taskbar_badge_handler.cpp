/*
 * Serves the badge channel on Windows. Calls are routed by method name either to set or clear an
 * overlay icon on the window's taskbar button, or to flash that button. The taskbar list is
 * created once in the constructor, in the calling thread's apartment, and released in the
 * destructor. If it cannot be made, counts are accepted and dropped. Shell calls go through
 * shellCalls so that tests can watch them.
 */
#include "taskbar_badge_handler.h"

#include "badge_channel.h"
#include "resource.h"
#include "shell_calls.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace halvern {

namespace {

// The shell's taskbar list, or null with the failing status in `failure`.
ITaskbarList3 *createTaskbar(HRESULT &failure)
{
    ITaskbarList3 *taskbar = nullptr;
    // An in-process object; on success the caller holds the one reference returned.
    failure = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                               reinterpret_cast<void **>(&taskbar));
    if (FAILED(failure))
        return nullptr;
    // HrInit must succeed before the list is used. On failure the object is released, so no
    // reference is kept.
    failure = taskbar->HrInit();
    if (FAILED(failure)) {
        taskbar->Release();
        return nullptr;
    }
    return taskbar;
}

} // namespace

TaskbarBadgeHandler::TaskbarBadgeHandler(BinaryMessenger &messenger, HWND window)
    : m_window(window),
      m_channel(messenger, badge_channel::name)
{
    HRESULT failure = S_OK;
    m_taskbar = createTaskbar(failure);
    if (!m_taskbar) {
        const std::string line = "badge: ITaskbarList3 unavailable hr=" + FormatHresult(failure) + "\n";
        OutputDebugStringA(line.c_str());
    }
    m_channel.setMethodCallHandler(
        [this](const MethodCall &call, MethodResult result) { HandleMethodCall(call, std::move(result)); });
}

TaskbarBadgeHandler::~TaskbarBadgeHandler()
{
    // No call may reach this object once it is gone.
    m_channel.setMethodCallHandler({});
    if (m_taskbar)
        m_taskbar->Release();
}

std::string TaskbarBadgeHandler::FormatHresult(HRESULT result)
{
    char text[16];
    // The code is taken as unsigned, so a negative HRESULT prints as its bit pattern. For example,
    // -2147467259 gives "0x80004005". Sixteen bytes hold the ten characters and the null.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

void TaskbarBadgeHandler::HandleMethodCall(const MethodCall &call, MethodResult result)
{
    if (call.method == "setUnread")
        SetUnread(call.arguments, std::move(result));
    else if (call.method == "requestAttention")
        RequestAttention(std::move(result));
    else
        result.notImplemented();
}

void TaskbarBadgeHandler::SetUnread(const EncodableValue &arguments, MethodResult result)
{
    const std::optional<std::int64_t> count = badge_channel::unreadCount(arguments);
    if (!count) {
        result.error(badge_channel::badArgsCode, badge_channel::badArgsMessage);
        return;
    }
    // Without a taskbar list, the count is accepted and nothing changes.
    if (!m_taskbar) {
        result.success();
        return;
    }
    HICON icon = nullptr;
    const wchar_t *description = nullptr;
    // A count of 0 or less passes a null icon and description, which removes the overlay. For
    // example, 3 shows the dot and 0 clears it.
    if (*count > 0) {
        // Shared: the system owns the icon, the handler never destroys it.
        icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_UNREAD_DOT), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        if (!icon) {
            result.error("overlay_failed", "LoadImageW returned no icon for IDI_UNREAD_DOT");
            return;
        }
        description = L"Unread messages";
    }
    // A failing status goes back to the caller as its hexadecimal text.
    const HRESULT status = shellCalls().setOverlayIcon(m_taskbar, m_window, icon, description);
    if (FAILED(status)) {
        result.error("overlay_failed", FormatHresult(status));
        return;
    }
    result.success();
}

void TaskbarBadgeHandler::RequestAttention(MethodResult result)
{
    // A window already in the foreground is not flashed; the call succeeds either way.
    if (GetForegroundWindow() != m_window) {
        FLASHWINFO flash{};
        flash.cbSize = sizeof(flash);
        flash.hwnd = m_window;
        // Until the window comes to the foreground, at the system's rate.
        flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
        flash.uCount = 0;
        flash.dwTimeout = 0;
        shellCalls().flashWindow(&flash);
    }
    result.success();
}

} // namespace halvern
