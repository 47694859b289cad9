#pragma once

#include "method_channel.h"

#include <windows.h>
#include <shobjidl.h>

#include <string>

namespace halvern {

// The host's side of the badge channel "halvern/badge": the unread dot as an
// overlay on the main window's taskbar button, and a flash of the button for
// attention requests.
class TaskbarBadgeHandler {
public:
    // COM must be initialized on this thread (single-threaded apartment).
    TaskbarBadgeHandler(BinaryMessenger &messenger, HWND window);
    ~TaskbarBadgeHandler();
    TaskbarBadgeHandler(const TaskbarBadgeHandler &) = delete;
    TaskbarBadgeHandler &operator=(const TaskbarBadgeHandler &) = delete;

    // "0x" and eight upper-case hexadecimal digits of the code taken as unsigned.
    static std::string FormatHresult(HRESULT result);

private:
    void HandleMethodCall(const MethodCall &call, MethodResult result);
    void SetUnread(const EncodableValue &arguments, MethodResult result);
    void RequestAttention(MethodResult result);

    HWND m_window;
    ITaskbarList3 *m_taskbar = nullptr;
    MethodChannel m_channel;
};

} // namespace halvern
