"""Starts and stops what the journeys drive: a signaling server on a free loopback port and
halvern clients, each on its own Xvfb display, all in this process's private D-Bus session."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time

import Xlib.X
import Xlib.display
import Xlib.protocol.event

import atspi_tree as at

START_TIMEOUT = 30


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Processes:
    """Every process the run starts, stopped in reverse order whatever happens."""

    def __init__(self, pid_file=None):
        self._procs = []
        self._pid_file = pid_file
        self._record(os.getpid())

    def _record(self, pid):
        if self._pid_file:
            with open(self._pid_file, 'a') as f:
                f.write(f'{pid}\n')

    def start(self, args, log_path, env=None, **kw):
        log = open(log_path, 'ab')
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True, **kw)
        log.close()
        self._procs.append(proc)
        self._record(proc.pid)
        return proc

    def stop(self, proc, timeout=10):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # Helpers it started itself (the accessibility bus) share its process group.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if proc in self._procs:
            self._procs.remove(proc)
        return proc.returncode

    def stop_all(self):
        for proc in reversed(list(self._procs)):
            self.stop(proc, timeout=5)


class Display:
    def __init__(self, processes, log_path, size='1280x720x24'):
        read_fd, write_fd = os.pipe()
        self.proc = processes.start(['Xvfb', '-displayfd', str(write_fd), '-screen', '0', size,
                                     '-nolisten', 'tcp'], log_path, pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError('Xvfb did not start; see ' + log_path)
        self.name = ':' + number

    def close_window(self, title):
        """Asks the top-level window with this title to close, as a window manager's close button does."""
        x = Xlib.display.Display(self.name)
        try:
            protocols = x.intern_atom('WM_PROTOCOLS')
            delete = x.intern_atom('WM_DELETE_WINDOW')
            windows = [w for w in x.screen().root.query_tree().children
                       if w.get_wm_name() == title and w.get_attributes().map_state == Xlib.X.IsViewable]
            if not windows:
                raise at.StepFailed(f'no window {title!r} on display {self.name}')
            for window in windows:
                window.send_event(Xlib.protocol.event.ClientMessage(
                    window=window, client_type=protocols, data=(32, [delete, Xlib.X.CurrentTime, 0, 0, 0])),
                    event_mask=0)
            x.sync()
        finally:
            x.close()

    def screenshot(self, path, crop=None):
        args = ['import', '-display', self.name, '-window', 'root']
        if crop:
            x, y, w, h = crop
            args += ['-crop', f'{w}x{h}+{x}+{y}']
        args.append(path)
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return path


class MapWatch:
    """Reports the mapping of top-level windows on a display, as the X server announces it."""

    def __init__(self, display):
        self.display = display
        self.proc = subprocess.Popen(['stdbuf', '-oL', 'xev', '-display', display.name, '-root', '-event',
                                      'substructure', '-event', 'property'], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._pending = b''
        # xev listens once a change of a root-window property reaches it.
        at.wait_until(self._probe, 10, f'xev listening on display {display.name}')

    def _probe(self):
        subprocess.run(['xprop', '-display', self.display.name, '-root', '-f', 'HALVERN_E2E_PROBE', '8s', '-set',
                        'HALVERN_E2E_PROBE', 'ready'], check=True)
        return self._until(b'HALVERN_E2E_PROBE', 0.2)

    def _until(self, word, timeout):
        end = time.monotonic() + timeout
        while word not in self._pending:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, left))
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._pending += chunk
        seen = time.monotonic()
        self._pending = self._pending[self._pending.index(word) + len(word):]
        return seen

    def next_map(self, timeout=START_TIMEOUT):
        """The moment the next window is mapped."""
        seen = self._until(b'MapNotify', timeout)
        if seen is None:
            raise at.StepFailed(f'no window mapped on display {self.display.name} within {timeout} s')
        return seen

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Notifications:
    """The desktop notification service of the session (notification_service.py) and what it recorded."""

    def __init__(self, processes, out):
        self.processes = processes
        self.record = os.path.join(out, 'notifications.jsonl')
        self.log = os.path.join(out, 'notification-service.log')
        self.proc = None

    def start(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'notification_service.py')
        self.proc = self.processes.start(['/usr/bin/python3', script, self.record], self.log)
        at.wait_until(lambda: any(e['event'] == 'ready' for e in self.events()), 15, 'notification service ready')

    def events(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.endswith('\n')]

    def wait(self, what, predicate, timeout=20, since=0):
        """The first recorded event from index `since` on that satisfies the predicate."""
        return at.wait_until(lambda: next((e for e in self.events()[since:] if predicate(e)), None), timeout, what)

    def invoke(self, nid, action):
        """Sends ActionInvoked for a notification, as a click on its button does."""
        subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path',
                        '/org/freedesktop/Notifications', '--method', 'net.halvern.E2e.NotificationControl.Invoke',
                        str(nid), action], check=True, stdout=subprocess.DEVNULL, timeout=10)


class Server:
    def __init__(self, processes, install, out):
        self.processes = processes
        self.binary = os.path.join(install, 'halvern-server')
        self.db = os.path.join(out, 'server.sqlite')
        self.log = os.path.join(out, 'server.log')
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = self.processes.start([self.binary, '--listen', f'127.0.0.1:{self.port}', '--db', self.db],
                                         self.log)
        at.wait_until(self._listening, 15, f'halvern-server to listen on port {self.port}')

    def _listening(self):
        if self.proc.poll() is not None:
            raise at.StepFailed(f'halvern-server exited with {self.proc.returncode}; see {self.log}')
        try:
            with socket.create_connection(('127.0.0.1', self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        self.resume()
        self.processes.stop(self.proc)

    def pause(self):
        """Freezes the server with its connections open: requests wait for an answer."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)


def install_copy(install, out, port):
    """A private copy of the installed program whose config names the test server."""
    target = os.path.join(out, 'install')
    if not os.path.exists(target):
        shutil.copytree(install, target, symlinks=True)
    with open(os.path.join(target, 'data', 'assets', 'config.json'), 'w') as f:
        f.write('{"server_url": "ws://127.0.0.1:%d/", "ice_servers": []}\n' % port)
    return target


class Client:
    """One running halvern process with its own display and profile."""

    def __init__(self, session, profile, label=None):
        self.session = session
        self.profile = profile
        self.label = label or profile
        # HALVERN_E2E_SCALE runs the clients at that device pixel ratio, on a display large enough.
        self.scale = os.environ.get('HALVERN_E2E_SCALE', '')
        size = f'{round(1280 * float(self.scale))}x{round(720 * float(self.scale))}x24' if self.scale else '1280x720x24'
        self.display = Display(session.processes, os.path.join(session.out, f'xvfb-{self.label}.log'), size)
        self.proc = None
        self.app = None
        self.started_at = None

    def env(self):
        env = dict(os.environ)
        env.update(DISPLAY=self.display.name, XDG_DATA_HOME=self.session.data_home,
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1', QT_QPA_PLATFORM='xcb',
                   HALVERN_MEDIA_SOURCE='test', GST_AUDIOSINK='fakesink')
        env.pop('WAYLAND_DISPLAY', None)
        if self.scale:
            env['QT_SCALE_FACTOR'] = self.scale
        return env

    def launch(self):
        self.started_at = time.monotonic()
        self.proc = self.session.processes.start(
            [os.path.join(self.session.install, 'halvern'), '--profile', self.profile],
            os.path.join(self.session.out, f'{self.label}.log'), env=self.env())
        self.app = None
        return self

    def wait_window(self, timeout=START_TIMEOUT, poll=at.POLL):
        """Waits until the main window of this process is shown and readable."""
        def shown():
            if self.proc.poll() is not None:
                raise at.StepFailed(f'{self.label}: halvern exited with {self.proc.returncode}')
            if self.app is None:
                for app in at.halvern_apps():
                    if at.app_pid(app) == self.proc.pid:
                        self.app = app
            if self.app is None:
                return None
            return at.find(self.app, prefix='Profile: ')
        at.wait_until(shown, timeout, f'{self.label}: main window shown', poll)
        return time.monotonic() - self.started_at

    def start(self):
        self.launch()
        self.wait_window()
        return self

    def quit(self, timeout=20):
        """Quits as a user does, by closing the window; gives the exit status."""
        self.display.close_window('halvern')
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise at.StepFailed(f'{self.label}: still running {timeout} s after its window was closed')
        self.session.processes.stop(self.proc)
        self.proc = None
        self.app = None
        return code

    def rss_kb(self):
        with open(f'/proc/{self.proc.pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return None


class Session:
    def __init__(self, install, out, pid_file=None):
        os.makedirs(out, exist_ok=True)
        self.out = out
        self.processes = Processes(pid_file)
        self.server = Server(self.processes, install, out)
        self.notifications = Notifications(self.processes, out)
        self.install = install_copy(install, out, self.server.port)
        self.server.binary = os.path.join(self.install, 'halvern-server')
        self.data_home = os.path.join(out, 'data')
        os.makedirs(self.data_home, mode=0o700, exist_ok=True)
        self.clients = []

    def client(self, profile, label=None):
        c = Client(self, profile, label)
        self.clients.append(c)
        return c

    def close(self):
        self.processes.stop_all()
