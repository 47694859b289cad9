#!/usr/bin/env python3
"""Calls across the network lab: two halvern clients, one per namespace, on halvern-server in the hub.

    sudo bench/call_lab/call_lab.py [--profiles clean,loss3,...] [--seconds 30]
                                    [--build build/release] [--size 640x480 --fps 20] [--check] [--json FILE]

Per profile, side a (the caller) sits behind the impaired link (each way),
side b (the callee) on a clean one. `outage5s` cuts a's link for 5 s at 10 s
into the call; `deadudp` drops a's UDP for good at 8 s (TCP to the server
stays). Prints per side: frames/s decoded, freezes (gaps > 500 ms between
frames: count and total), the longest gap in remote audio packets and how many
exceed 200 ms, the bitrate sent, the time for video to come back after the
outage and the time for the call to end after the link died.

--check turns the short CI version's bounds into the exit status.
"""
import argparse, json, os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'bench', 'netlab'))
from netlab import SERVER, Lab, PROFILES  # noqa: E402

PORT = 24000
SETTLE_MS = 3000        # the first seconds of a call are its set-up, not its steady state
OUTAGE_AT, OUTAGE_S = 10.0, 5.0
DEATH_AT = 8.0
LINK_BPS = {'rate1m': 1_000_000, 'rate400k': 400_000, 'rate150k': 150_000}


def gaps(stamps, start, end, above):
    """Gaps longer than `above` ms between stamps in [start, end], the edges counting too."""
    inside = [start] + [s for s in stamps if start <= s <= end] + [end]
    return [b - a for a, b in zip(inside, inside[1:]) if b - a > above]


def figures(side, profile, event_ms):
    """What one side saw, from its record."""
    connected = side.get('connected_at') or 0
    if not connected:
        return {'connected': False}
    end = side.get('ended_at') or (connected + side['seconds'] * 1000)
    start = connected + SETTLE_MS
    if profile == 'deadudp' and event_ms:
        end = min(end, event_ms)  # what it saw while the link lived
    seconds = max(0.001, (end - start) / 1000)
    frames = [s for s in side['frames'] if start <= s <= end]
    freezes = gaps(side['frames'], start, end, 500)
    audio_gaps = gaps(side['audio'], start, end, 0)
    result = {
        'connected': True,
        'fps': len(frames) / seconds,
        'freezes': len(freezes),
        'freeze_s': sum(freezes) / 1000,
        'audio_max_gap_ms': max(audio_gaps, default=0),
        'audio_gaps_200ms': sum(1 for g in audio_gaps if g > 200),
    }
    sent = [(t, b) for t, b in side['sent'] if start <= t <= end]
    if len(sent) >= 2:
        result['sent_kbps'] = (sent[-1][1] - sent[0][1]) * 8 / (sent[-1][0] - sent[0][0])
    if profile == 'outage5s' and event_ms:
        back = event_ms + OUTAGE_S * 1000
        after = [s for s in side['frames'] if s >= back]
        result['recovery_s'] = (after[0] - back) / 1000 if after else None
        # The outage itself is not a freeze of the call's making.
        result['freezes'] = len([g for g in freezes if g < OUTAGE_S * 1000])
        result['freeze_s'] = sum(g for g in freezes if g < OUTAGE_S * 1000) / 1000
    if profile == 'deadudp' and event_ms:
        ended = side.get('ended_at')
        result['end_s'] = (ended - event_ms) / 1000 if ended else None
        result['end_reason'] = side.get('end_reason')
    return result


def peer_env(folder, size, fps):
    """The environment of the lab's processes: test sources, no sound card, files in `folder`."""
    return dict(os.environ, HALVERN_MEDIA_SOURCE='test', GST_AUDIOSINK='fakesink', QT_QPA_PLATFORM='offscreen',
                HALVERN_TEST_VIDEO_SIZE=size, HALVERN_TEST_VIDEO_RATE=str(fps),
                XDG_DATA_HOME=folder, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder, ASAN_OPTIONS='detect_leaks=0')


def run_profile(profile, args, out):
    folder = tempfile.mkdtemp(prefix=f'h23-call-{profile}-', dir=out)
    os.chmod(folder, 0o755)
    env = peer_env(folder, args.size, args.fps)
    server = os.path.join(args.build, 'server', 'halvern-server')
    peer = os.path.join(args.build, 'bench', 'call_lab', 'bench_call_peer')
    shaped = profile if profile not in ('outage5s', 'deadudp') else 'clean'
    event_ms = None
    with Lab(tag='h23', a=shaped, b='clean') as lab:
        logs = {name: open(os.path.join(folder, f'{name}.log'), 'w') for name in ('server', 'a', 'b')}
        lab.popen('hub', [server, '--listen', f'{SERVER}:{PORT}', '--db', os.path.join(folder, 'server.db')],
                  env=env, stdout=logs['server'], stderr=subprocess.STDOUT)
        time.sleep(1.0)
        url = f'ws://{SERVER}:{PORT}'
        # A dead link must get its whole time to end the call before the caller hangs up.
        seconds = max(args.seconds, int(DEATH_AT) + 30) if profile == 'deadudp' else args.seconds
        common = ['--server', url, '--rendezvous', folder, '--seconds', str(seconds)]
        callee = lab.popen('b', [peer, '--role', 'callee', '--json', os.path.join(folder, 'b.json')] + common,
                           env=env, stdout=logs['b'], stderr=subprocess.STDOUT)
        caller = lab.popen('a', [peer, '--role', 'caller', '--json', os.path.join(folder, 'a.json')] + common,
                           env=env, stdout=logs['a'], stderr=subprocess.STDOUT)
        if profile in ('outage5s', 'deadudp'):
            event_ms = trigger_event(lab, profile, wait_connected(os.path.join(folder, 'a.log'), 60))
        for child in (caller, callee):
            try:
                child.wait(timeout=seconds + 120)
            except subprocess.TimeoutExpired:
                child.kill()
        stats = lab.stats()
    result = {'profile': profile, 'link': stats, 'folder': folder}
    for name in ('a', 'b'):
        try:
            with open(os.path.join(folder, f'{name}.json')) as f:
                side = json.load(f)
            side['seconds'] = seconds
            result[name] = figures(side, profile, event_ms)
        except (OSError, ValueError):
            result[name] = {'connected': False}
    return result


def trigger_event(lab, profile, connected):
    """Cuts a's link (outage5s) or its UDP (deadudp) at the profile's moment after
    `connected` (wall-clock seconds); the moment it did, in ms since the epoch."""
    at = connected + (OUTAGE_AT if profile == 'outage5s' else DEATH_AT)
    time.sleep(max(0.0, at - time.time()))
    event_ms = int(time.time() * 1000)
    if profile == 'outage5s':
        lab.outage('a', OUTAGE_S)
    else:
        lab.shape('a', deadudp=True)
    return event_ms


def wait_connected(log, timeout):
    """The wall-clock time the caller's log first shows the connected call."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(log, errors='replace') as f:
            if 'bench_call_peer: call connected' in f.read():
                return time.time()
        time.sleep(0.2)
    return time.time()


def fmt(value, digits=1):
    return f'{value:.{digits}f}' if isinstance(value, (int, float)) else '-'


def print_table(results, labels=None):
    """One line per side of each result; `labels` (one per result) adds a column naming the client."""
    label_head = f'{"client":9s} ' if labels else ''
    print(f'\n{"profile":10s} {label_head}{"side":4s} {"fps":>5s} {"freezes":>7s} {"freeze s":>8s} '
          f'{"audio gap ms":>12s} {"gaps>200":>8s} {"sent kb/s":>9s} {"link kb/s":>9s} {"recover s":>9s} {"end s":>6s}')
    for i, r in enumerate(results):
        label = f'{labels[i]:9s} ' if labels else ''
        for name in ('a', 'b'):
            f = r[name]
            if not f.get('connected'):
                print(f'{r["profile"]:10s} {label}{name:4s} did not connect')
                continue
            link = LINK_BPS.get(r['profile'])
            print(f'{r["profile"]:10s} {label}{name:4s} {fmt(f["fps"]):>5s} {f["freezes"]:>7d} '
                  f'{fmt(f["freeze_s"]):>8s} {f["audio_max_gap_ms"]:>12d} {f["audio_gaps_200ms"]:>8d} '
                  f'{fmt(f.get("sent_kbps"), 0):>9s} {fmt(link / 1000 if link else None, 0):>9s} '
                  f'{fmt(f.get("recovery_s")):>9s} {fmt(f.get("end_s")):>6s}')


def check(results, args):
    """The CI bounds: generous for a sanitizer build on a shared 2-core machine."""
    failures = []
    for r in results:
        for name in ('a', 'b'):
            f, p = r[name], r['profile']
            where = f'{p}/{name}'
            if not f.get('connected'):
                failures.append(f'{where}: no call')
                continue
            if p in ('clean', 'loss3', 'rate400k') and f['fps'] < 0.5 * args.fps:
                failures.append(f'{where}: {f["fps"]:.1f} frames/s')
            if p in ('clean', 'loss3', 'rate400k') and f['audio_max_gap_ms'] > 1000:
                failures.append(f'{where}: audio gap of {f["audio_max_gap_ms"]} ms')
            if p == 'rate400k' and name == 'a' and f.get('sent_kbps', 0) > 440:
                failures.append(f'{where}: sent {f["sent_kbps"]:.0f} kbit/s into a 400 kbit/s link')
            # The side whose watchdog fires first hangs up; the other may hear that first.
            if p == 'deadudp' and (f.get('end_s') is None or f['end_s'] > 20
                                   or f.get('end_reason') not in ('EndReason.mediaFailed', 'EndReason.remoteHangup')):
                failures.append(f'{where}: ended after {f.get("end_s")} s, reason {f.get("end_reason")}')
        if r['profile'] == 'deadudp' and all(r[n].get('connected') for n in ('a', 'b')) and \
                'EndReason.mediaFailed' not in (r['a'].get('end_reason'), r['b'].get('end_reason')):
            failures.append('deadudp: neither side noticed the dead media')
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--profiles', default=','.join(PROFILES))
    parser.add_argument('--seconds', type=int, default=30, help='call length after it connects')
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'release'))
    parser.add_argument('--size', default='640x480')
    parser.add_argument('--fps', type=int, default=20)
    parser.add_argument('--out', default=None)
    parser.add_argument('--json', default=None, help='write all figures here')
    parser.add_argument('--check', action='store_true', help='exit non-zero when a CI bound is missed')
    args = parser.parse_args()
    if os.geteuid() != 0:
        print('call_lab: needs root (namespaces, TUN devices); skipped')
        return 77
    out = args.out or tempfile.mkdtemp(prefix='h23-call-lab-')
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o755)
    results = [run_profile(p, args, out) for p in args.profiles.split(',')]
    print_table(results)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)
    if args.check:
        failures = check(results, args)
        for line in failures:
            print(f'FAIL {line}')
        print(f'call_lab: {len(failures)} bounds missed')
        if not failures:  # the CI run keeps its records only to explain a failure
            shutil.rmtree(out)
            return 0
    print(f'records in {out}')
    return 1 if args.check else 0


if __name__ == '__main__':
    sys.exit(main())
