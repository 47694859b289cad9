#pragma once

#include <windows.h>
#include <shobjidl.h>

namespace halvern {

// The few shell and window-manager calls whose effect cannot be seen under
// Wine (it answers them without doing anything), gathered so that tests can
// watch what the host asks of them. The host always calls through here.
struct ShellCalls {
    HRESULT (*setOverlayIcon)(ITaskbarList3 *taskbar, HWND window, HICON icon, LPCWSTR description);
    HRESULT (*setWindowAttribute)(HWND window, DWORD attribute, LPCVOID value, DWORD size);
    BOOL (*flashWindow)(PFLASHWINFO info);
};

// The process's calls; the real ones unless a test replaced them.
ShellCalls &shellCalls();

} // namespace halvern
