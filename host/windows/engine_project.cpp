/*
 * Joins fixed names onto the folder. A relative folder stays relative here and is resolved later
 * by the embedding.
 */
#include "engine_project.h"

namespace halvern {

EngineProject EngineProject::fromFolder(const std::wstring &folder, std::vector<std::string> arguments)
{
    return EngineProject{folder + L"\\assets", folder + L"\\icudtl.dat", folder + L"\\app.dll", std::move(arguments)};
}

} // namespace halvern
