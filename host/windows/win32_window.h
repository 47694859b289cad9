#pragma once

#include <windows.h>

#include <string>

namespace halvern {

// A top-level window with at most one child window as its content, scaled
// for the DPI of the monitor it opens on.
class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the window, hidden, at `origin` with `size` in logical units.
    // False when the window or its content cannot be made.
    bool Open(const std::wstring &title, Point origin, Size size);
    bool ShowNormal();
    // Runs OnWindowDestroyed, destroys the window and unregisters the window
    // class once no window object remains.
    void Destroy();
    void AttachContent(HWND content);
    HWND Handle() const { return m_window; }
    RECT ClientArea() const;
    void SetQuitWhenClosed(bool quitWhenClosed) { m_quitWhenClosed = quitWhenClosed; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnWindowCreated();
    virtual void OnWindowDestroyed();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void ApplyTitleBarTheme();

    bool m_quitWhenClosed = false;
    HWND m_window = nullptr;
    HWND m_content = nullptr;
};

} // namespace halvern
