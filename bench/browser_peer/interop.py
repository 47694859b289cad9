#!/usr/bin/env python3
"""Calls between halvern and real browsers, in both directions.

For each browser (Debian's chromium and firefox-esr, headless, fake devices)
and each direction (halvern calls the page, the page calls halvern), runs the
real halvern-server, our side (browser_peer_halvern: the real client,
controller and engine with test sources) and the page peer.html, and checks
that the call connects, that each side decodes the other's video and hears
its audio, and that the answer sends both ways on both lines.

    sudo bench/browser_peer/interop.py --build build/asan [--browsers chromium,firefox] [--seconds 40]

Needs root: everything runs in a private network namespace with loopback and
one veth pair (h29v0 at 10.29.0.1/24, its peer h29v1 unaddressed) carrying
the default route, which
Firefox needs before it gathers candidates. The namespace goes with the process.
"""
import argparse, json, os, re, shutil, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from browsers import Browser, PageServer  # noqa: E402

NETNS_MARK = 'H29_INTEROP_NETNS'


def enter_namespace():
    if os.environ.get(NETNS_MARK):
        for command in (['ip', 'link', 'set', 'lo', 'up'],
                        ['ip', 'link', 'add', 'h29v0', 'type', 'veth', 'peer', 'name', 'h29v1'],
                        ['ip', 'addr', 'add', '10.29.0.1/24', 'dev', 'h29v0'],
                        ['ip', 'link', 'set', 'h29v1', 'up'],
                        ['ip', 'link', 'set', 'h29v0', 'up'],
                        ['ip', 'route', 'add', 'default', 'via', '10.29.0.2', 'dev', 'h29v0']):
            subprocess.run(command, check=True)
        return
    env = dict(os.environ, **{NETNS_MARK: '1'})
    os.execvpe('unshare', ['unshare', '-n', sys.executable] + sys.argv, env)


class Server:
    def __init__(self, build, folder):
        self.process = subprocess.Popen(
            [os.path.join(build, 'server', 'halvern-server'), '--listen', '127.0.0.1:0',
             '--db', os.path.join(folder, 'server.sqlite')],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'))
        for line in self.process.stdout:
            match = re.search(r'listening on (ws://\S+)', line)
            if match:
                self.url = match.group(1)
                break
        else:
            raise RuntimeError('halvern-server did not start')
        # Keep reading, so the server never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Ours:
    """browser_peer_halvern, its state read line by line."""

    def __init__(self, build, server, call, seconds, log_path):
        command = [os.path.join(build, 'bench', 'browser_peer', 'browser_peer_halvern'),
                   '--server', server, '--seconds', str(seconds)]
        if call:
            command += ['--call', call]
        self.log = open(log_path, 'w')
        # Its profile folder goes in here: a terminated client cannot remove it itself.
        self.temp = tempfile.mkdtemp(prefix='browser-interop-ours-')
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                        env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0', TMPDIR=self.temp))
        os.set_blocking(self.process.stdout.fileno(), False)
        self.log_path = log_path
        # The last state seen in a call: what it reached before the hang-up at the end.
        self.id, self.state, self.in_call, self.buffer = None, {}, {}, ''

    def read(self):
        self.buffer += read_available(self.process.stdout)
        *lines, self.buffer = self.buffer.split('\n')
        for line in lines:
            if line.startswith('id '):
                self.id = line[3:].strip()
            elif line.startswith('{'):
                self.state = json.loads(line)
                if self.state.get('phase') == 'CallPhase.connected':
                    self.in_call = self.state
        return self.state

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.temp, ignore_errors=True)


def directions_of(sdp):
    """media kind -> direction, for every m= section."""
    result, kind = {}, None
    for line in sdp.splitlines():
        if line.startswith('m='):
            kind = line[2:].split(' ')[0]
            result.setdefault(kind, 'sendrecv')
        elif kind and line[2:] in ('sendrecv', 'sendonly', 'recvonly', 'inactive') and line.startswith('a='):
            result[kind] = line[2:]
    return result


def read_available(pipe):
    """What a non-blocking pipe holds now, as text."""
    data = b''
    while True:
        try:
            chunk = os.read(pipe.fileno(), 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode(errors='replace')


def wait(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.25)
    return condition()


def run_case(args, pages, server, browser_kind, direction, folder):
    tag = f'{browser_kind}-{direction}'
    seconds = args.seconds
    ours = page = None
    started = time.monotonic()
    try:
        if direction == 'halvern-calls':
            url = pages.url('peer.html', f'server={server.url}&case={tag}')
            page = Browser(browser_kind, url, os.path.join(folder, f'{tag}-browser.log'))
            if not wait(lambda: (pages.report(url) or {}).get('id'), 30):
                return tag, False, 'the page did not sign in', {}
            ours = Ours(args.build, server.url, pages.report(url)['id'], seconds,
                        os.path.join(folder, f'{tag}-halvern.log'))
        else:
            ours = Ours(args.build, server.url, None, seconds, os.path.join(folder, f'{tag}-halvern.log'))
            if not wait(lambda: ours.read() is not None and ours.id, 20):
                return tag, False, 'halvern did not sign in', {}
            url = pages.url('peer.html', f'server={server.url}&case={tag}&call={ours.id}')
            page = Browser(browser_kind, url, os.path.join(folder, f'{tag}-browser.log'))

        def flowing():
            mine, theirs = ours.read(), pages.report(url) or {}
            return (mine.get('connection') == 'connected' and theirs.get('connection') == 'connected'
                    and mine.get('framesDecoded', 0) >= 10 and mine.get('audioBytes', 0) > 0
                    and theirs.get('framesDecoded', 0) >= 10 and theirs.get('audioBytesReceived', 0) > 0)

        ok = wait(flowing, seconds)
        ours.read()
        mine, theirs = ours.in_call or ours.state, pages.report(url) or {}
        answer = mine.get('answer') or theirs.get('answer') or ''
        answered = directions_of(answer)
        figures = {
            'seconds': round(time.monotonic() - started, 1),
            'halvern': {k: mine.get(k) for k in ('phase', 'connection', 'framesDecoded', 'audioBytes', 'mediaError')},
            'page': {k: theirs.get(k) for k in ('phase', 'connection', 'framesDecoded', 'videoBytesReceived',
                                                'audioBytesReceived', 'error')},
            'answer': answered,
        }
        if ok and any(direction != 'sendrecv' for direction in answered.values()):
            return tag, False, f'the answer does not send both ways: {answered}', figures
        return tag, ok, '' if ok else 'media did not flow both ways', figures
    finally:
        if page:
            page.close()
        if ours:
            ours.close()


def print_call_log(path):
    """Our side's call lines, for a failure seen where its log is out of reach."""
    try:
        with open(path, errors='replace') as log:
            lines = [line for line in log if ' call.' in line or 'call ' in line]
    except OSError:
        return
    for line in lines[-60:]:
        print('  halvern:', line.rstrip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(os.path.dirname(os.path.dirname(HERE)), 'build', 'asan'))
    parser.add_argument('--browsers', default='chromium,firefox')
    parser.add_argument('--directions', default='halvern-calls,page-calls')
    parser.add_argument('--seconds', type=int, default=40)
    parser.add_argument('--keep-logs', help='folder for the logs of every process')
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    enter_namespace()

    folder = args.keep_logs or tempfile.mkdtemp(prefix='h29-interop-')
    os.makedirs(folder, exist_ok=True)
    server = Server(args.build, folder)
    pages = PageServer()
    failures = 0
    try:
        for browser_kind in args.browsers.split(','):
            for direction in args.directions.split(','):
                tag, ok, why, figures = run_case(args, pages, server, browser_kind, direction, folder)
                failures += not ok
                print(f'{"PASS" if ok else "FAIL"} {tag} {why}'.rstrip(), json.dumps(figures), flush=True)
                if not ok:
                    print_call_log(os.path.join(folder, f'{tag}-halvern.log'))
    finally:
        pages.close()
        server.close()
    if failures:
        print(f'logs in {folder}')
    elif not args.keep_logs:
        subprocess.run(['rm', '-rf', folder])
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
