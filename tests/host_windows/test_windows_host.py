#!/usr/bin/env python3
"""Tests of the Windows host program, cross-built with mingw-w64 against the
test embedding, and run under Wine on a private Xvfb display.

    test_windows_host.py BUILD_DIR [unittest options]

The test embedding and the test application library write what the host
did into a record file (HALVERN_TEST_RECORD); the application runs a script
of steps (HALVERN_TEST_SCRIPT) and ends by closing the window."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

BUILD = Path(sys.argv.pop(1)).resolve()
SOURCE = Path(__file__).resolve().parents[2]
RESOURCES = SOURCE / "host" / "windows" / "resources"
WINE = os.environ.get("HALVERN_WINE64") or shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = str(Path(WINE).with_name("wineserver"))
PERSONALIZE = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
BADGE_ERROR = "error bad_args setUnread requires an int 'count'"

work = None
display = None


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def wine_env(**extra):
    env = dict(os.environ, WINEPREFIX=str(BUILD / "wineprefix"), WINEDEBUG="-all", DISPLAY=display,
               # No Mono or Gecko installer dialogs while the prefix is made.
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    env.update(extra)
    return env


def wine(*args, **kwargs):
    """Runs a Wine program to its end; its standard error as text. Output
    goes through a file: Wine's own services, started by the first program,
    inherit the handles and would hold a pipe open."""
    kwargs.setdefault("env", wine_env())
    with tempfile.TemporaryFile() as stderr:
        result = subprocess.run([WINE, *args], stdout=subprocess.DEVNULL, stderr=stderr, timeout=180, **kwargs)
        stderr.seek(0)
        result.stderr = stderr.read().decode("utf-8", "replace")
    return result


def start_display():
    """Xvfb on the first free display number, which it reports itself."""
    global display, xvfb
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "2560x1600x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as reader:
        display = ":" + reader.readline().strip()


def setUpModule():
    global work
    work = Path(tempfile.mkdtemp(prefix="halvern-windows-host-"))
    start_display()
    try:
        prepare()
    except BaseException:
        tearDownModule()
        raise


def prepare():
    stage = work / "stage"
    (stage / "data" / "assets").mkdir(parents=True)
    shutil.copy(BUILD / "halvern.exe", stage)
    shutil.copy(BUILD / "host_windows_tests" / "app.dll", stage / "data")
    shutil.copy(BUILD / "host_windows_tests" / "host_test_driver.exe", work)
    # The same installation without its application library.
    (work / "no-app" / "data" / "assets").mkdir(parents=True)
    shutil.copy(BUILD / "halvern.exe", work / "no-app")
    (BUILD / "wineprefix").mkdir(exist_ok=True)
    # Keeps Wine's server running between the programs, which saves seconds each.
    subprocess.run([WINESERVER, "-p"], env=wine_env(), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    if not (BUILD / "wineprefix" / "system.reg").exists():
        started = time.monotonic()
        wine("wineboot", "-i")
        print(f"Wine prefix made in {time.monotonic() - started:.0f} s", file=sys.stderr)
    # Unmanaged windows keep the position and size the program asks for.
    wine("reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f")


def tearDownModule():
    subprocess.run([WINESERVER, "-k"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xvfb.send_signal(signal.SIGTERM)
    xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)


applied_settings = None


def settings(dpi=96, light_theme=None):
    """Monitor DPI and the app theme the next run starts with."""
    global applied_settings
    if applied_settings == (dpi, light_theme):
        return
    theme = f'"AppsUseLightTheme"=dword:{light_theme:08x}' if light_theme is not None else '"AppsUseLightTheme"=-'
    reg = work / "settings.reg"
    reg.write_text("Windows Registry Editor Version 5.00\n\n"
                   f"[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n\"LogPixels\"=dword:{dpi:08x}\n\n"
                   f"[{PERSONALIZE}]\n{theme}\n", encoding="utf-16")
    wine("regedit", "/S", windows_path(reg))
    applied_settings = (dpi, light_theme)


def run(steps, args=(), folder="stage", through_driver=False, dpi=96, light_theme=None, **env):
    """Runs halvern.exe in `folder` with `args`; gives its exit code, the
    record lines and its standard error."""
    global applied_settings
    settings(dpi, light_theme)
    if any(step.startswith("theme") for step in steps):
        applied_settings = None
    record = work / "record.txt"
    record.unlink(missing_ok=True)
    script = work / "script.txt"
    script.write_text("".join(step + "\n" for step in steps), encoding="utf-8")
    program = [windows_path(work / "host_test_driver.exe"), "halvern.exe"] if through_driver else ["halvern.exe"]
    result = wine(*program, *args, cwd=work / folder,
                  env=wine_env(HALVERN_TEST_RECORD=windows_path(record), HALVERN_TEST_SCRIPT=windows_path(script),
                               **env))
    lines = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
    return result.returncode, lines, result.stderr


def values(lines, prefix):
    """The `key=value` fields of the one line starting with `prefix`."""
    matching = [line for line in lines if line.startswith(prefix + " ")]
    assert len(matching) == 1, f"one '{prefix}' line expected in {lines}"
    return dict(field.split("=", 1) for field in matching[0][len(prefix) + 1:].split(" "))


def effects_of_steps(lines):
    """{step: [what happened after it, up to its reply]} for every step."""
    steps = {}
    current = None
    for line in lines:
        if line.startswith("step "):
            current = line[5:]
            steps[current] = []
        elif current is not None:
            steps[current].append(line)
    return steps


def resource(kind, name):
    result = subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", f"--name={name}",
                             str(BUILD / "halvern.exe")], capture_output=True, check=True)
    return result.stdout


class Resources(unittest.TestCase):
    def icon_group(self, name):
        """(width, height, bits per pixel) of each image of an icon group."""
        data = resource(14, name)
        _, kind, count = struct.unpack_from("<HHH", data)
        self.assertEqual(kind, 1)
        images = []
        for i in range(count):
            width, height, _, _, _, bits, _, _ = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
            images.append((width or 256, height or 256, bits))
        return sorted(images)

    def test_icon_groups(self):
        self.assertEqual(self.icon_group(101),
                         sorted([(s, s, b) for s in (16, 32, 48) for b in (4, 8, 32)] + [(256, 256, 32)]))
        self.assertEqual(self.icon_group(102), [(16, 16, 32), (32, 32, 32)])

    def test_icons_are_the_committed_files(self):
        # The images of the program are those of the committed icon files.
        committed = []
        for name in ("app.ico", "unread_dot.ico"):
            data = (RESOURCES / name).read_bytes()
            for i in range(struct.unpack_from("<H", data, 4)[0]):
                size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
                committed.append(data[offset:offset + size])
        listing = subprocess.run(["wrestool", "-l", "--type=3", str(BUILD / "halvern.exe")],
                                 capture_output=True, text=True, check=True).stdout
        names = re.findall(r"--name=(\d+)", listing)
        self.assertEqual(sorted(resource(3, n) for n in names), sorted(committed))

    def test_committed_icons_are_what_the_script_writes(self):
        with tempfile.TemporaryDirectory() as written:
            subprocess.run([sys.executable, str(SOURCE / "scripts" / "make-icons.py"), written], check=True)
            for name in ("app.ico", "unread_dot.ico"):
                with self.subTest(icon=name):
                    self.assertEqual((Path(written) / name).read_bytes(), (RESOURCES / name).read_bytes())

    def test_manifest(self):
        manifest = resource(24, 1).decode("utf-8")
        self.assertRegex(manifest, r'requestedExecutionLevel level="asInvoker"')
        self.assertRegex(manifest, r"<dpiAwareness[^>]*>PerMonitorV2</dpiAwareness>")
        self.assertIn('<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', manifest)

    def test_version_information(self):
        data = resource(16, 1)
        fixed = data.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x10000, 1, 0x10000, 1))
        text = data.decode("utf-16-le", "replace")
        strings = dict(re.findall(r"([A-Za-z]+)\x00+([^\x00]+)\x00", text[text.index("StringFileInfo"):]))
        for key, value in {"CompanyName": "Tessaly", "FileDescription": "halvern", "FileVersion": "1.0.0+1",
                           "InternalName": "halvern", "OriginalFilename": "halvern.exe",
                           "ProductName": "halvern", "ProductVersion": "1.0.0+1"}.items():
            with self.subTest(key=key):
                self.assertEqual(strings.get(key), value)

    def test_program_is_a_self_contained_gui_program(self):
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(BUILD / "halvern.exe")],
                                 capture_output=True, text=True, check=True).stdout
        self.assertRegex(headers, r"Subsystem\s+00000002\s+\(Windows GUI\)")
        system = {"advapi32.dll", "dwmapi.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
                  "shcore.dll", "shell32.dll", "user32.dll"}
        self.assertLessEqual({name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}, system)


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A run that only changes the fonts and closes the window.
        cls.code, cls.lines, _ = run(["fontchange", "close"])

    def test_origin_and_size_follow_the_monitor_dpi(self):
        for dpi, origin, size in ((96, 10, (1280, 720)), (120, 12, (1600, 900)), (144, 15, (1920, 1080))):
            with self.subTest(dpi=dpi):
                code, lines, _ = run(["window", "close"], dpi=dpi)
                self.assertEqual(code, 0)
                self.assertEqual(values(lines, "window"), {"x": str(origin), "y": str(origin), "width": str(size[0]),
                                                           "height": str(size[1]), "visible": "1"})
                # The view fills the client area: the window less its frame.
                width, height = map(int, re.fullmatch(r"view (\d+)x(\d+)", lines[1]).groups())
                self.assertTrue(size[0] - 40 < width < size[0] and size[1] - 120 < height < size[1], lines[1])

    def test_shown_once_at_the_first_frame_and_closing_ends_with_0(self):
        code, lines = self.code, self.lines
        self.assertEqual(code, 0)
        self.assertEqual(lines.count("shown"), 1)
        self.assertLess(lines.index("frame"), lines.index("shown"))
        self.assertEqual(lines[-1], "view destroyed")

    def test_closing_lets_the_application_finish_before_the_view_goes(self):
        lines = self.lines
        self.assertEqual(lines.count("shut down"), 1)
        self.assertLess(lines.index("shut down"), lines.index("view destroyed"))

    def test_end_of_session_lets_the_application_finish_at_once(self):
        code, lines, _ = run(["endsession", "close"])
        self.assertEqual(code, 0)
        self.assertEqual(effects_of_steps(lines)["endsession"], ["shut down"])
        self.assertEqual(lines.count("shut down"), 1)

    def test_engine_project_and_plugins_in_order(self):
        lines = self.lines
        self.assertEqual(values(lines, "engine"),
                         {"assets": r"data\assets", "icu": r"data\icudtl.dat", "library": r"data\app.dll"})
        self.assertEqual([line for line in lines if line.startswith(("registrar", "plugin"))],
                         ["registrar AudioPlaybackPlugin", "plugin AudioPlaybackPlugin",
                          "registrar WebRtcPlugin", "plugin WebRtcPlugin"])

    def test_engine_or_view_failure_ends_with_1_without_showing(self):
        for failure, folder, env in (("engine failed", "no-app", {}),
                                     ("view failed", "stage", {"HALVERN_TEST_FAIL_VIEW": "1"})):
            with self.subTest(failure=failure):
                code, lines, _ = run(["close"], folder=folder, **env)
                self.assertEqual(code, 1)
                self.assertIn(failure, lines)
                self.assertNotIn("shown", lines)
                self.assertFalse([line for line in lines if line.startswith(("frame", "app", "registrar"))], lines)

    def test_arguments_reach_the_application_as_utf8(self):
        arguments = ["--profile", "alice", "--profile=\u00fcn\u00ef", "", "x\\uD800y"]
        expected = ["--profile", "alice", "--profile=\u00fcn\u00ef", "", ""]
        code, lines, _ = run(["close"], args=arguments, through_driver=True)
        self.assertEqual(code, 0)
        self.assertEqual(values(lines, "app")["argc"], str(len(expected)))
        received = [bytes.fromhex(line[4:]) if line != "arg -" else b"" for line in lines if line.startswith("arg ")]
        self.assertEqual(received, [argument.encode("utf-8") for argument in expected])

    def test_title_bar_follows_the_app_theme(self):
        dark = "titlebar window=HOST_RUNNER_WIN32_WINDOW attribute=20 size=4 dark=1"
        light = "titlebar window=HOST_RUNNER_WIN32_WINDOW attribute=20 size=4 dark=0"
        for setting, expected in ((0, [dark]), (1, [light]), (None, [])):
            with self.subTest(at_creation=setting):
                _, lines, _ = run(["close"], light_theme=setting)
                self.assertEqual([line for line in lines[:lines.index("shown")] if line.startswith("titlebar")],
                                 expected)
        _, lines, _ = run(["theme 0", "theme 1", "theme absent", "close"])
        steps = effects_of_steps(lines)
        self.assertEqual(steps["theme 0"], [dark])
        self.assertEqual(steps["theme 1"], [light])
        self.assertEqual(steps["theme absent"], [])

    def test_content_fills_the_client_area(self):
        _, lines, _ = run(["content", "resize 900 700", "dpichanged 144 40 50 1040 850", "close"])
        steps = effects_of_steps(lines)
        for step in steps:
            if step != "close":
                with self.subTest(step=step):
                    content, client = re.search(r"content (\S+) client (\S+)", " ".join(steps[step])).groups()
                    self.assertEqual(content, client)
        # The window takes the rectangle the window manager suggests.
        self.assertEqual(steps["dpichanged 144 40 50 1040 850"][0],
                         "window x=40 y=50 width=1000 height=800 visible=1")

    def test_font_change_reloads_the_engine_fonts(self):
        self.assertEqual(effects_of_steps(self.lines)["fontchange"], ["fonts reloaded"])


OVERLAY = "overlay window=HOST_RUNNER_WIN32_WINDOW icon=16x16 centre=E53935 description=Unread messages"
NO_OVERLAY = "overlay window=HOST_RUNNER_WIN32_WINDOW icon=none description=none"
FLASH = "flash window=HOST_RUNNER_WIN32_WINDOW size=32 flags=14 count=0 timeout=0"


class Badge(unittest.TestCase):
    # Step, then what the host did and answered, in order.
    TABLE = [
        ("call setUnread map:count=i32:3", [OVERLAY, "reply success"]),
        ("call setUnread map:count=i32:0", [NO_OVERLAY, "reply success"]),
        ("call setUnread map:count=i32:-1", [NO_OVERLAY, "reply success"]),
        ("call setUnread map:count=i64:1099511627776", [OVERLAY, "reply success"]),
        ("call setUnread map:count=str:3", ["reply " + BADGE_ERROR]),
        ("call setUnread map:total=i32:3", ["reply " + BADGE_ERROR]),
        ("call setUnread none", ["reply " + BADGE_ERROR]),
        ("call SetUnread map:count=i32:3", ["reply not-implemented"]),
        ("call requestattention none", ["reply not-implemented"]),
        ("foreground", ["foreground main", "focus HalvernTestView"]),
        ("call requestAttention none", ["reply success"]),
        ("background", ["foreground other"]),
        ("call requestAttention map:count=i32:1", [FLASH, "reply success"]),
    ]

    @classmethod
    def setUpClass(cls):
        code, lines, cls.stderr = run([step for step, _ in cls.TABLE] + ["close"])
        assert code == 0, f"exit code {code}"
        cls.steps = effects_of_steps(lines)

    def test_calls(self):
        for step, expected in self.TABLE:
            with self.subTest(step=step):
                self.assertEqual(self.steps[step], expected)

    def test_refused_overlay_answers_the_status(self):
        _, lines, _ = run(["call setUnread map:count=i32:2", "close"], HALVERN_TEST_OVERLAY_HRESULT="8007000e")
        self.assertEqual(effects_of_steps(lines)["call setUnread map:count=i32:2"],
                         [OVERLAY, "reply error overlay_failed 0x8007000E"])

    def test_without_taskbar_service(self):
        # Wine's taskbar list lives in explorerframe.dll; disabled, the shell
        # object cannot be made, as on a system without the service.
        _, lines, stderr = run(["call setUnread map:count=i32:3", "call setUnread map:count=i32:0", "background",
                                "call requestAttention none", "close"],
                               WINEDLLOVERRIDES="mscoree,mshtml=;explorerframe=d", WINEDEBUG="-all,warn+debugstr")
        debug_lines = re.findall(r'OutputDebugStringA "(.*?)"\n', stderr)
        self.assertEqual(len(debug_lines), 1, stderr)
        self.assertRegex(debug_lines[0], r"^badge: ITaskbarList3 unavailable hr=0x[0-9A-F]{8}\\n$")
        steps = effects_of_steps(lines)
        self.assertEqual(steps["call setUnread map:count=i32:3"], ["reply success"])
        self.assertEqual(steps["call setUnread map:count=i32:0"], ["reply success"])
        self.assertEqual(steps["call requestAttention none"], [FLASH, "reply success"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
