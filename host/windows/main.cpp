#include "command_line.h"
#include "content_window.h"
#include "engine_project.h"

#include "host_embedding.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <iostream>
#include <memory>

namespace {

// A console for debug output when a debugger started the program; a
// program started from a console writes into that one instead.
void createDebugConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent())
        return;
    if (!AllocConsole())
        return;
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout))
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr))
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    halvern_resync_output_streams();
}

} // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int)
{
    createDebugConsole();
    // The taskbar list of the badge handler needs a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    auto window = std::make_unique<halvern::ContentWindow>(
        halvern::EngineProject::fromFolder(L"data", halvern::GetCommandLineArguments()));
    if (!window->Open(L"halvern", {10, 10}, {1280, 720})) {
        window.reset();
        return EXIT_FAILURE;
    }
    window->SetQuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    window.reset();
    return EXIT_SUCCESS;
}
