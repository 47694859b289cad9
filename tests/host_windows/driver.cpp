// Starts a program with a command line that a Unix shell cannot pass to
// Wine: "\uXXXX" in an argument becomes that UTF-16 unit, unpaired
// surrogates included. Exits with the program's exit code.
//
//   host_test_driver PROGRAM [ARGUMENT...]

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {
std::wstring unescape(const wchar_t *argument)
{
    std::wstring out;
    for (const wchar_t *c = argument; *c; ++c) {
        if (c[0] == L'\\' && c[1] == L'u' && wcslen(c) >= 6) {
            out += static_cast<wchar_t>(std::wcstoul(std::wstring(c + 2, 4).c_str(), nullptr, 16));
            c += 5;
        } else {
            out += *c;
        }
    }
    return out;
}
} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::fputs("usage: host_test_driver PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i)
        commandLine += L" \"" + unescape(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "host_test_driver: cannot start the program, error %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 2;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
