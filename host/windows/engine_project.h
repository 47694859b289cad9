#pragma once

#include <string>
#include <vector>

namespace halvern {

// What the engine is started from: the project folder's assets, ICU data and
// application library, and the application's arguments (UTF-8).
struct EngineProject {
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring appLibraryPath;
    std::vector<std::string> arguments;

    // The project in `folder`, laid out as the installation is.
    static EngineProject fromFolder(const std::wstring &folder, std::vector<std::string> arguments);
};

} // namespace halvern
