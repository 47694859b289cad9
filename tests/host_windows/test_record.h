#pragma once

#include <windows.h>

#include <string>

namespace halvern::testing {

// Appends one line to the file named by HALVERN_TEST_RECORD, where the test
// embedding and the test application write what the host did, in order.
inline void record(const std::string &line)
{
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"HALVERN_TEST_RECORD", path, MAX_PATH))
        return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

inline std::string utf8(const wchar_t *text)
{
    if (!text)
        return "none";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

inline std::string className(HWND window)
{
    wchar_t name[256] = L"";
    if (!window || !GetClassNameW(window, name, 256))
        return "none";
    return utf8(name);
}

} // namespace halvern::testing
