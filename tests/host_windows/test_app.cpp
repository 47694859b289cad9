// The application library of the Wine tests: records the arguments it was
// started with, then runs the script named by HALVERN_TEST_SCRIPT, one line
// after the other: badge channel calls with the real codec, and the window
// changes around them (foreground, theme, fonts), ending with closing the window.

#include "app_entry.h"
#include "method_channel.h"
#include "test_record.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using halvern::testing::record;

namespace {

// Registry key whose AppsUseLightTheme value setTheme writes or deletes for the current user.
constexpr const wchar_t personalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// Time for the window manager to settle between steps that are not calls.
constexpr UINT settleMs = 150;

// Non-empty lines of the script file in file order; nextStep indexes the next one to run, and
// runNextStep stops once it reaches script.size().
std::vector<std::string> script;
std::size_t nextStep = 0;
// Made in halvern_app_main over the embedding's messenger, before the first step runs, so every
// call step finds it.
std::unique_ptr<halvern::MethodChannel> badge;
// Created by the first background step and reused afterwards, so every background step brings the
// same popup forward.
HWND otherWindow = nullptr;

HWND mainWindow()
{
    // Looked up by class and title on each use rather than kept, so it gives null once the host
    // window is gone.
    return FindWindowW(L"HOST_RUNNER_WIN32_WINDOW", L"halvern");
}

// none | i32:N | i64:N | str:TEXT | map:KEY=VALUE
halvern::EncodableValue parseValue(const std::string &text)
{
    // rfind(prefix, 0) == 0 tests for a prefix; "i32:7" gives the 32-bit integer 7.
    if (text.rfind("i32:", 0) == 0)
        return std::int32_t(std::stol(text.substr(4)));
    if (text.rfind("i64:", 0) == 0)
        return std::int64_t(std::stoll(text.substr(4)));
    if (text.rfind("str:", 0) == 0)
        return text.substr(4);
    if (text.rfind("map:", 0) == 0) {
        // "map:count=i32:3" gives a one-entry map from "count" to the value parsed from "i32:3";
        // the value part is parsed recursively.
        const std::size_t equals = text.find('=');
        return halvern::EncodableMap{{text.substr(4, equals - 4), parseValue(text.substr(equals + 1))}};
    }
    // Anything else, "none" included, gives the null value.
    return {};
}

std::string describeReply(const halvern::MethodReply &reply)
{
    // For an error, the code and message are recorded, but only whether details were present; for
    // a success, only whether a value came back.
    if (const auto *error = std::get_if<halvern::MethodErrorReply>(&reply))
        return "error " + error->code + " " + error->message + (error->details.isNull() ? "" : " details");
    if (std::holds_alternative<halvern::MethodNotImplemented>(reply))
        return "not-implemented";
    return std::get<halvern::MethodSuccess>(reply).value.isNull() ? "success" : "success value";
}

void runNextStep();

void CALLBACK onTimer(HWND, UINT, UINT_PTR timer, DWORD)
{
    // Timers from SetTimer repeat, so without KillTimer the same chain would fire again every
    // settleMs.
    KillTimer(nullptr, timer);
    runNextStep();
}

void later()
{
    // A thread timer with no window: the system picks its id and onTimer runs from the message
    // loop. Apart from a call reply, this is how the next step gets started.
    SetTimer(nullptr, 0, settleMs, onTimer);
}

void setTheme(const std::string &value)
{
    if (value == "absent") {
        // "absent" deletes the value; otherwise the number is stored as a DWORD, e.g. "0" or "1".
        // The colour-change message then goes synchronously to the main window.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme");
    } else {
        const DWORD light = std::stoul(value);
        RegSetKeyValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme", REG_DWORD, &light, sizeof(light));
    }
    SendMessageW(mainWindow(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
}

void putInBackground()
{
    if (!otherWindow)
        otherWindow = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 1500, 900, 100, 100, nullptr,
                                      nullptr, nullptr, nullptr);
    SetForegroundWindow(otherWindow);
}

void recordWindow()
{
    HWND window = mainWindow();
    RECT frame{};
    GetWindowRect(window, &frame);
    record("window x=" + std::to_string(frame.left) + " y=" + std::to_string(frame.top) + " width="
           + std::to_string(frame.right - frame.left) + " height=" + std::to_string(frame.bottom - frame.top)
           + " visible=" + std::to_string(IsWindowVisible(window) ? 1 : 0));
}

// The content's size against the client area it should fill.
void recordContent()
{
    HWND window = mainWindow();
    RECT client{};
    GetClientRect(window, &client);
    RECT content{};
    GetClientRect(GetWindow(window, GW_CHILD), &content);
    record("content " + std::to_string(content.right) + "x" + std::to_string(content.bottom) + " client "
           + std::to_string(client.right) + "x" + std::to_string(client.bottom));
}

// What the window manager would send on a move to a monitor of `dpi`.
void changeDpi(std::istringstream &words)
{
    // Words missing from the line leave 96 and an empty rectangle; "dpichanged 144 0 0 1200 900"
    // sends 144 for both axes with left 0, top 0, right 1200, bottom 900.
    UINT dpi = 96;
    RECT suggested{};
    words >> dpi >> suggested.left >> suggested.top >> suggested.right >> suggested.bottom;
    // SendMessageW returns only after the window has handled the message, so pointing at the local
    // rectangle is enough.
    SendMessageW(mainWindow(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

void runNextStep()
{
    if (nextStep == script.size())
        return;
    // The index moves on before the step runs, so a runNextStep reached from this step's reply
    // starts the following line.
    const std::string line = script[nextStep++];
    std::istringstream words(line);
    std::string command;
    words >> command;
    // Each step is recorded before its effects, so the lines that follow it in the record belong
    // to it.
    record("step " + line);
    if (command == "dpichanged") {
        changeDpi(words);
        recordWindow();
        recordContent();
        later();
        return;
    }
    std::string first;
    std::string second;
    words >> first >> second;
    if (command == "call") {
        // A call step schedules no timer: the next step starts only from the reply callback, and a
        // reply that fails to decode is recorded as undecodable.
        badge->invokeMethod(first, parseValue(second), [](halvern::MethodReply reply, std::exception_ptr failure) {
            record(failure ? "reply undecodable" : "reply " + describeReply(reply));
            runNextStep();
        });
        return;
    }
    if (command == "background")
        putInBackground();
    else if (command == "foreground")
        SetForegroundWindow(mainWindow());
    else if (command == "theme")
        setTheme(first);
    else if (command == "fontchange")
        SendMessageW(mainWindow(), WM_FONTCHANGE, 0, 0);
    else if (command == "window")
        recordWindow();
    else if (command == "resize")
        SetWindowPos(mainWindow(), nullptr, 0, 0, std::stoi(first), std::stoi(second), SWP_NOMOVE | SWP_NOZORDER);
    else if (command == "content")
        recordContent();
    else if (command == "close")
        PostMessageW(mainWindow(), WM_CLOSE, 0, 0);
    else if (command == "endsession")
        SendMessageW(mainWindow(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    // Background and foreground steps record who holds the foreground afterwards; foreground also
    // records the class of the focused window.
    if (command == "background" || command == "foreground")
        record(std::string("foreground ") + (GetForegroundWindow() == mainWindow() ? "main" : "other"));
    if (command == "foreground")
        record("focus " + halvern::testing::className(GetFocus()));
    if (command == "resize")
        recordContent();
    // Every step other than a call waits settleMs before the next one.
    later();
}

void loadScript()
{
    char path[MAX_PATH];
    // Without the variable the script stays empty, and the first timer finds nothing to run.
    if (!GetEnvironmentVariableA("HALVERN_TEST_SCRIPT", path, MAX_PATH))
        return;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            script.push_back(line);
}

// Each byte becomes two lowercase hex digits, so arguments are recorded byte for byte: "ab" gives
// "6162", and an empty argument gives "-".
std::string hex(const char *bytes)
{
    std::string out;
    char digits[3];
    for (const char *c = bytes; *c; ++c) {
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned char>(*c));
        out += digits;
    }
    return out.empty() ? "-" : out;
}

} // namespace

extern "C" __declspec(dllexport) int halvern_app_main(int argc, const char *const *argv,
                                                      const HalvernEmbedding *embedding)
{
    record("app argc=" + std::to_string(argc) + " assets=" + embedding->assetsDir);
    for (int i = 0; i < argc; ++i)
        record("arg " + hex(argv[i]));
    badge = std::make_unique<halvern::MethodChannel>(*embedding->messenger, "halvern/badge");
    loadScript();
    // The first step runs from the host's message loop, settleMs after this entry point returns.
    later();
    return 0;
}
