/*
 * Builds the process-wide table of real calls on first use. The COM method is wrapped in a plain
 * function so it fits the table's function pointer.
 */
#include "shell_calls.h"

#include <dwmapi.h>

namespace halvern {

namespace {
HRESULT setOverlayIcon(ITaskbarList3 *taskbar, HWND window, HICON icon, LPCWSTR description)
{
    return taskbar->SetOverlayIcon(window, icon, description);
}
} // namespace

ShellCalls &shellCalls()
{
    static ShellCalls calls{setOverlayIcon, DwmSetWindowAttribute, FlashWindowEx};
    return calls;
}

} // namespace halvern
