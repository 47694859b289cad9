#pragma once

#include <string>
#include <vector>

namespace halvern {

// One argument as UTF-8; invalid UTF-16 (an unpaired surrogate) gives the
// empty text rather than an error.
std::string Utf8FromUtf16(const wchar_t *text);

// The program's arguments without the program name, as UTF-8.
std::vector<std::string> GetCommandLineArguments();

} // namespace halvern
