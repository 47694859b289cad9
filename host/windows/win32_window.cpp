/*
 * Wraps a top-level window. Its class is registered on the first Open and unregistered once no
 * window object remains. Open scales the logical origin and size by the DPI of the target monitor
 * and passes this as the create parameter. WindowProc stores that pointer at WM_NCCREATE, so later
 * messages reach the virtual HandleMessage. Destroy runs the OnWindowDestroyed hook, and is
 * reached from Open, WM_DESTROY and the destructor. An attached child is kept filling the client
 * area and gets focus on activation.
 */
#include "win32_window.h"

#include "resource.h"
#include "shell_calls.h"

#include "host_embedding.h"

namespace halvern {

namespace {

constexpr const wchar_t windowClassName[] = L"HOST_RUNNER_WIN32_WINDOW";
constexpr const wchar_t personalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// Older SDK headers lack the name.
constexpr DWORD useImmersiveDarkMode = 20;

// The window class lives while window objects do.
int liveWindowCount = 0;
// Prevents a second registration. unregisterWindowClass resets it, so a later Open registers the
// class again.
bool classRegistered = false;

void registerWindowClass(WNDPROC windowProc)
{
    if (classRegistered)
        return;
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = windowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = windowClassName;
    RegisterClassW(&windowClass);
    classRegistered = true;
}

void unregisterWindowClass()
{
    UnregisterClassW(windowClassName, nullptr);
    classRegistered = false;
}

// Truncated toward zero, as the window manager's own scaling does.
int scale(int logical, double factor)
{
    // For example, 1280 at 144 DPI (factor 1.5) gives 1920, and 10 at 120 DPI (factor 1.25) gives
    // 12.
    return static_cast<int>(logical * factor);
}

// Scales the non-client area too on monitors of other DPI (Windows 10 1607+).
void enableNonClientDpiScaling(HWND window)
{
    // Looked up at run time, so the program still starts where the function is absent.
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScaling = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScaling>(
        reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user32);
}

} // namespace

Win32Window::Win32Window()
{
    ++liveWindowCount;
}

Win32Window::~Win32Window()
{
    // Counted down before Destroy, so deleting the last object unregisters the class.
    --liveWindowCount;
    Destroy();
}

bool Win32Window::Open(const std::wstring &title, Point origin, Size size)
{
    Destroy();
    registerWindowClass(WindowProc);

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    // The monitor nearest the requested origin sets the scale: 96 DPI is 1.0, and 144 DPI gives
    // 1.5.
    const double factor = halvern_get_dpi_for_monitor(monitor) / 96.0;

    HWND window = CreateWindowExW(0, windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scale(origin.x, factor),
                                  scale(origin.y, factor), scale(size.width, factor), scale(size.height, factor),
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    // OnWindowCreated runs before the window is shown. If it returns false, Open fails.
    ApplyTitleBarTheme();
    return OnWindowCreated();
}

bool Win32Window::ShowNormal()
{
    return ShowWindow(m_window, SW_SHOWNORMAL);
}

void Win32Window::Destroy()
{
    OnWindowDestroyed();
    if (m_window) {
        // DestroyWindow sends WM_DESTROY, whose handler clears m_window and runs Destroy again.
        // The hook therefore runs twice and must bear that.
        DestroyWindow(m_window);
        m_window = nullptr;
    }
    if (liveWindowCount == 0)
        unregisterWindowClass();
}

void Win32Window::AttachContent(HWND content)
{
    m_content = content;
    // Reparents the content and sizes it to the whole client area. WM_SIZE keeps it that way
    // afterwards.
    SetParent(content, m_window);
    const RECT frame = ClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

RECT Win32Window::ClientArea() const
{
    RECT frame{};
    GetClientRect(m_window, &frame);
    return frame;
}

bool Win32Window::OnWindowCreated()
{
    return true;
}

void Win32Window::OnWindowDestroyed()
{
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        // Until this message stores the object pointer, messages fall through to DefWindowProcW
        // because the user data is still zero.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        enableNonClientDpiScaling(window);
        static_cast<Win32Window *>(create->lpCreateParams)->m_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto *that = reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return that->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // Cleared first, so that Destroy does not call DestroyWindow on a window already being
        // destroyed.
        m_window = nullptr;
        Destroy();
        if (m_quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        // Takes the rectangle the system suggests for the new DPI.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (m_content) {
            const RECT frame = ClientArea();
            MoveWindow(m_content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (m_content)
            SetFocus(m_content);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplyTitleBarTheme();
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The title bar follows the user's app theme; without the setting the
// system's default title bar stays.
void Win32Window::ApplyTitleBarTheme()
{
    DWORD light = 0;
    DWORD size = sizeof(light);
    if (RegGetValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size)
        != ERROR_SUCCESS)
        return;
    // AppsUseLightTheme 0 asks for a dark title bar; any other value asks for a light one.
    const BOOL dark = light == 0;
    shellCalls().setWindowAttribute(m_window, useImmersiveDarkMode, &dark, sizeof(dark));
}

} // namespace halvern
