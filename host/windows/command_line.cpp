/*
 * Reads the process command line through the shell's parser and turns each argument from UTF-16
 * into UTF-8. The conversion call runs twice: once for the size, once to fill the string.
 */
#include "command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace halvern {

namespace {
// The longest command line Windows passes.
constexpr std::size_t maxArgumentLength = 32767;
} // namespace

std::string Utf8FromUtf16(const wchar_t *text)
{
    if (!text)
        return {};
    // The length is bounded by the longest command line. Because it is passed explicitly, the
    // result carries no terminating null.
    const int length = static_cast<int>(wcsnlen(text, maxArgumentLength));
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8.data(), size, nullptr, nullptr) == 0)
        return {};
    return utf8;
}

std::vector<std::string> GetCommandLineArguments()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments)
        return {};
    std::vector<std::string> utf8;
    // The first entry is the program.
    for (int i = 1; i < count; ++i)
        utf8.push_back(Utf8FromUtf16(arguments[i]));
    LocalFree(arguments);
    return utf8;
}

} // namespace halvern
