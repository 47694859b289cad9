#!/usr/bin/env python3
"""Our call and Chromium's, side by side, in one run on this machine.

Runs bench_call_setup (release build) and the browser reference
(../shared/anchors/browser-call: two peer connections in one page of headless
Chromium) with the same number of calls, the same hold and the same video
(640x480 at 20 fps), and prints both sets of figures with their ratios.

    sudo bench/call_side_by_side.py [--calls 10] [--hold 10] [--rounds 1]

Needs root: the browser runs in a private network namespace with only
loopback. Installs Debian's chromium and python3-websockets when missing and
builds the benchmark with the release preset when needed. With several rounds
the two alternate which goes first, and every round is printed: this machine
is shared, so only figures of the same round compare.
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, 'build', 'release', 'bench', 'call_setup', 'bench_call_setup')
SIZE, FPS = '640x480', 20


def load():
    with open('/proc/loadavg') as f:
        return float(f.read().split()[0])


def ensure_chromium():
    # The reference's driver runs on Debian's python3 and needs its websockets.
    have_module = subprocess.run(['/usr/bin/python3', '-c', 'import websockets'],
                                 capture_output=True).returncode == 0
    if os.path.exists('/usr/bin/chromium') and have_module:
        return
    print('installing chromium and python3-websockets from Debian', flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
    subprocess.run(['apt-get', 'update', '-qq'], check=True, env=env)
    subprocess.run(['apt-get', 'install', '-y', '-qq', 'chromium', 'python3-websockets'], check=True, env=env)


def ensure_bench():
    if not os.path.exists(os.path.join(ROOT, 'build', 'release', 'build.ninja')):
        subprocess.run(['cmake', '--preset', 'release'], cwd=ROOT, check=True)
    subprocess.run(['cmake', '--build', '--preset', 'release', '--target', 'bench_call_setup'], cwd=ROOT, check=True)


def run_ours(args, out, tag):
    path = os.path.join(out, f'ours-{tag}.json')
    before = load()
    subprocess.run([BENCH, '--calls', str(args.calls), '--hold', str(args.hold), '--size', SIZE,
                    '--fps', str(FPS), '--json', path], check=True)
    with open(path) as f:
        result = json.load(f)
    result['load'] = (before, load())
    return result


def run_chromium(args, out, tag):
    before = load()
    env = dict(os.environ, BROWSER_CALL_OUT=out)
    subprocess.run([os.path.join(args.browser_call, 'run.sh'), str(args.calls), str(args.hold), tag],
                   check=True, env=env)
    with open(os.path.join(out, f'results-{tag}.json')) as f:
        result = json.load(f)
    result['load'] = (before, load())
    return result


def chromium_figures(result):
    call = result['call']
    summary = call['summary']
    trials = call['trials']['results'][1:]  # the first call apart, as ours
    later = [max(t['A_frame'], t['B_frame']) for t in trials
             if isinstance(t.get('A_frame'), (int, float)) and isinstance(t.get('B_frame'), (int, float))]
    hold, stats = call['hold'], call.get('hold_stats', {})
    return {
        'connected, caller (ms)': summary['A_connected']['median'],
        'connected, callee (ms)': summary['B_connected']['median'],
        'first remote frame, caller (ms)': summary['A_frame']['median'],
        'first remote frame, callee (ms)': summary['B_frame']['median'],
        'first remote frame, later side (ms)': statistics.median(later) if later else None,
        'CPU-s per s of call': hold['cpu_s_per_s'],
        'RSS mean (MB)': hold['rss_mb_mean'],
        'PSS mean (MB)': hold['pss_mb_mean'],
        'frames/s received, caller': stats.get('A', {}).get('in_fps'),
        'frames/s received, callee': stats.get('B', {}).get('in_fps'),
    }


def our_figures(result):
    hold = result['hold']
    return {
        'connected, caller (ms)': result['A_connected']['median'],
        'connected, callee (ms)': result['B_connected']['median'],
        'first remote frame, caller (ms)': result['A_frame']['median'],
        'first remote frame, callee (ms)': result['B_frame']['median'],
        'first remote frame, later side (ms)': result['later_frame']['median'],
        'CPU-s per s of call': hold['cpu_s_per_s'],
        'RSS mean (MB)': hold['rss_mb_mean'],
        'PSS mean (MB)': hold['pss_mb_mean'],
        'frames/s received, caller': hold['A_fps'],
        'frames/s received, callee': hold['B_fps'],
    }


def number(value, digits):
    return f'{value:.{digits}f}' if isinstance(value, (int, float)) else '-'


def print_round(n, ours, chromium, args):
    print(f'\n== round {n}: {args.calls} calls (medians without the first), {args.hold} s hold, '
          f'{SIZE} at {FPS} fps; load average {ours["load"][0]:.1f}-{ours["load"][1]:.1f} (ours), '
          f'{chromium["load"][0]:.1f}-{chromium["load"][1]:.1f} (Chromium)')
    print(f'  {chromium["call"].get("version", "Chromium")}')
    a, b = our_figures(ours), chromium_figures(chromium)
    print(f'  {"":38s} {"halvern":>9s} {"Chromium":>9s} {"ratio":>7s}')
    for key in a:
        digits = 3 if key.startswith('CPU') else 1
        ratio = a[key] / b[key] if isinstance(a[key], (int, float)) and b[key] else None
        print(f'  {key:38s} {number(a[key], digits):>9s} {number(b[key], digits):>9s} {number(ratio, 2):>7s}')
    threads = sorted(ours['hold']['cpu_by_thread'].items(), key=lambda item: -item[1])
    print('  halvern per thread (CPU-s/s): ' + ', '.join(f'{name} {cpu:.3f}' for name, cpu in threads if cpu >= 0.005)
          + f', threads that ended {ours["hold"]["ended_threads_cpu_s_per_s"]:.3f}')
    print('  Chromium per process (CPU-s/s): '
          + ', '.join(f'{kind} {cpu:.3f}' for kind, cpu in chromium['call']['hold']['cpu_by_type'].items()))
    return a, b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--calls', type=int, default=10)
    parser.add_argument('--hold', type=int, default=10)
    parser.add_argument('--rounds', type=int, default=1)
    parser.add_argument('--out', default=None, help='folder for the results (default: a new one in /tmp)')
    parser.add_argument('--browser-call', default=os.environ.get(
        'BROWSER_CALL_DIR', os.path.join(ROOT, '..', 'shared', 'anchors', 'browser-call')))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit('run as root: the browser runs in a private network namespace')
    if not os.path.exists(os.path.join(args.browser_call, 'run.sh')):
        sys.exit(f'no browser reference in {args.browser_call} (set --browser-call)')
    out = args.out or tempfile.mkdtemp(prefix='call-side-by-side-')
    os.makedirs(out, exist_ok=True)
    ensure_chromium()
    ensure_bench()

    rounds = []
    for n in range(1, args.rounds + 1):
        tag = f'round{n}-{time.strftime("%H%M%S")}'
        if n % 2:
            ours = run_ours(args, out, tag)
            chromium = run_chromium(args, out, tag)
        else:
            chromium = run_chromium(args, out, tag)
            ours = run_ours(args, out, tag)
        rounds.append((ours, chromium))
    for n, (ours, chromium) in enumerate(rounds, 1):
        print_round(n, ours, chromium, args)
    print(f'\nresults in {out}')


if __name__ == '__main__':
    main()
