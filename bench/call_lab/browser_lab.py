#!/usr/bin/env python3
"""Our calls and Chromium's across the same impaired links, in one run.

    sudo bench/call_lab/browser_lab.py [--profiles clean,loss3,...] [--seconds 30]
                                       [--build build/release] [--fps 20] [--json FILE]

Per profile, first a call between two halvern clients (call_lab.py's run),
then one between two headless Chromium pages (bench/browser_peer/peer.html)
on the same server, in the same namespaces, behind the same link: side a
calls from behind the impaired link, side b answers on a clean one. Both
sides of both calls are measured by call_lab's figures: Chromium's record
comes from its statistics read every 50 ms, so its frame and audio stamps
are good to 50 ms, ours to the packet. Both send 640x480 test video at the
same frame rate.

Chromium does not end a call whose media died (that is its page's
decision): for `deadudp` its "end" is the connection state `failed`.
"""
import argparse, json, os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, 'bench', 'browser_peer'))
from browsers import Browser  # noqa: E402
from call_lab import DEATH_AT, PORT, figures, print_table, run_profile, trigger_event  # noqa: E402
from netlab import SERVER, Lab, PROFILES  # noqa: E402

PAGE_PORT = PORT + 1


def read_reports(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def page_report(path, case):
    for referer, report in read_reports(path).items():
        if f'case={case}' in referer:
            return report
    return None


def wait_for(what, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.1)
    return None


def run_chromium(profile, args, out):
    folder = tempfile.mkdtemp(prefix=f'h23-chromium-{profile}-', dir=out)
    os.chmod(folder, 0o755)
    reports = os.path.join(folder, 'reports.json')
    shaped = profile if profile not in ('outage5s', 'deadudp') else 'clean'
    seconds = max(args.seconds, int(DEATH_AT) + 30) if profile == 'deadudp' else args.seconds
    event_ms = None
    browsers = []
    with Lab(tag='h23', a=shaped, b='clean') as lab:
        server_log = open(os.path.join(folder, 'server.log'), 'w')
        lab.popen('hub', [os.path.join(args.build, 'server', 'halvern-server'), '--listen', f'{SERVER}:{PORT}',
                          '--db', os.path.join(folder, 'server.db')],
                  env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'), stdout=server_log,
                  stderr=subprocess.STDOUT)
        lab.popen('hub', [sys.executable, os.path.join(ROOT, 'bench', 'browser_peer', 'browsers.py'),
                          '--listen', f'{SERVER}:{PAGE_PORT}', '--out', reports])
        time.sleep(1.0)

        origin = f'http://{SERVER}:{PAGE_PORT}'

        def page(case, extra=''):
            return (f'{origin}/peer.html?server=ws://{SERVER}:{PORT}&fps={args.fps}'
                    f'&lab=1&case={case}{extra}')
        try:
            browsers.append(Browser('chromium', page('b'), os.path.join(folder, 'b.log'),
                                    wrap=lambda argv: lab.command('b', argv), secure_origin=origin))
            callee = wait_for(lambda: (page_report(reports, 'b') or {}).get('id'), 60)
            if not callee:
                return {'profile': profile, 'a': {'connected': False}, 'b': {'connected': False}}
            browsers.append(Browser('chromium', page('a', f'&call={callee}'), os.path.join(folder, 'a.log'),
                                    wrap=lambda argv: lab.command('a', argv), secure_origin=origin))
            connected = wait_for(lambda: (page_report(reports, 'a') or {}).get('lab', {}).get('connected_at'), 60)
            if connected:
                if profile in ('outage5s', 'deadudp'):
                    event_ms = trigger_event(lab, profile, connected / 1000)
                time.sleep(max(0.0, connected / 1000 + seconds - time.time()))
            records = {case: (page_report(reports, case) or {}).get('lab') for case in ('a', 'b')}
        finally:
            for browser in browsers:
                browser.close()
        stats = lab.stats()
    result = {'profile': profile, 'link': stats, 'folder': folder}
    for name, record in records.items():
        if not record or not record.get('connected_at'):
            result[name] = {'connected': False}
            continue
        record['seconds'] = seconds
        result[name] = figures(record, profile, event_ms)
    return result


def print_rows(rows):
    print_table([r for _, r in rows], [client for client, _ in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--profiles', default=','.join(PROFILES))
    parser.add_argument('--seconds', type=int, default=30, help='call length after it connects')
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'release'))
    parser.add_argument('--fps', type=int, default=20)
    parser.add_argument('--json', default=None, help='write all figures here')
    args = parser.parse_args()
    args.size = '640x480'
    if os.geteuid() != 0:
        print('browser_lab: needs root (namespaces, TUN devices); skipped')
        return 77
    if not shutil.which('chromium'):
        print('browser_lab: needs Debian\'s chromium (apt-get install chromium)')
        return 1
    out = tempfile.mkdtemp(prefix='h23-browser-lab-')
    os.chmod(out, 0o755)
    rows = []
    for profile in args.profiles.split(','):
        rows.append(('halvern', run_profile(profile, args, out)))
        rows.append(('Chromium', run_chromium(profile, args, out)))
        print_rows(rows[-2:])
    print_rows(rows)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump([dict(r, client=client) for client, r in rows], f, indent=1)
    print(f'records in {out}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
