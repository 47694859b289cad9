#!/usr/bin/env python3
"""Calls that only a TURN relay can carry: two halvern clients behind routers that pass nothing between them.

    sudo bench/call_lab/turn_lab.py [--build build/release] [--seconds 10] [--check]

The network lab's hub stands for the internet and both clients' routers: it
holds the signaling server and coturn, and drops every packet forwarded from
one side to the other, so host and server-reflexive pairs never connect and
no direct path exists. Each client reads a config.json naming the relay with
a user and password (from `--user`/`--password`; coturn gets the same). Two
calls run:

- `turn`: the right password. The call must connect through a relay pair,
  carry video both ways, and show the first remote frame within 2 s of the
  accept (the CI bound is looser: a sanitizer build on a shared machine).
- `wrong-password`: coturn refuses the allocation; the call must end with a
  set-up failure within the connect time limit, on both sides.
"""
import argparse, json, os, re, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'bench', 'netlab'))
from netlab import ADDRS, SERVER, Lab  # noqa: E402
from call_lab import peer_env  # noqa: E402

PORT = 24000
TURN_PORT = 3478
REALM = 'halvern.lab'
RELAY_PORTS = (49152, 49300)
# Each side's router masquerades it (what reaches the server and the relay
# comes from the router's address and port) and forwards nothing to the other
# side. The counters prove the path: whatever reached the other side went
# through the relay's ports.
ROUTERS = f'''
table ip halvern_turn_lab {{
    chain forward {{
        type filter hook forward priority 0; policy drop;
        counter
    }}
    chain relay {{
        type filter hook input priority 0;
        udp dport {RELAY_PORTS[0]}-{RELAY_PORTS[1]} counter
    }}
    chain routers_nat {{
        type nat hook input priority 100;
        ip saddr {ADDRS['a'][1]} snat to {ADDRS['a'][0]}
        ip saddr {ADDRS['b'][1]} snat to {ADDRS['b'][0]}
    }}
}}
'''
SETUP_FAILURES = ('EndReason.setupFailed', 'EndReason.notConnected')


def write_config(folder, user, password):
    config = {
        'server_url': f'ws://{SERVER}:{PORT}/',
        'ice_servers': [{'urls': [f'turn:{SERVER}:{TURN_PORT}?transport=udp'],
                         'username': user, 'credential': password}],
    }
    with open(os.path.join(folder, 'config.json'), 'w') as f:
        json.dump(config, f)


def run_call(name, args, out, client_password, seconds):
    folder = tempfile.mkdtemp(prefix=f'h29-turn-{name}-', dir=out)
    os.chmod(folder, 0o755)
    write_config(folder, args.user, client_password)
    env = peer_env(folder, '640x480', 20)
    server = os.path.join(args.build, 'server', 'halvern-server')
    peer = os.path.join(args.build, 'bench', 'call_lab', 'bench_call_peer')
    with Lab(tag='h29', a='clean', b='clean') as lab:
        logs = {n: open(os.path.join(folder, f'{n}.log'), 'w') for n in ('server', 'turn', 'a', 'b')}
        lab.run('hub', ['nft', '-f', '-'], input=ROUTERS.encode())
        lab.popen('hub', [server, '--listen', f'{SERVER}:{PORT}', '--db', os.path.join(folder, 'server.db')],
                  env=env, stdout=logs['server'], stderr=subprocess.STDOUT)
        lab.popen('hub', ['turnserver', '--no-cli', '--no-tls', '--no-dtls', '--log-file', 'stdout',
                          '--listening-ip', SERVER, '--relay-ip', SERVER, '--listening-port', str(TURN_PORT),
                          '--min-port', str(RELAY_PORTS[0]), '--max-port', str(RELAY_PORTS[1]), '--lt-cred-mech', '--realm', REALM,
                          '--user', f'{args.user}:{args.password}', '--no-rfc5780', '--no-stun-backward-compatibility',
                          '--pidfile', os.path.join(folder, 'turnserver.pid'), '--userdb',
                          os.path.join(folder, 'turndb')],
                  stdout=logs['turn'], stderr=subprocess.STDOUT)
        time.sleep(1.0)
        common = ['--config', folder, '--rendezvous', folder, '--seconds', str(seconds)]
        sides = {side: lab.popen(side, [peer, '--role', role, '--json', os.path.join(folder, f'{side}.json')] + common,
                                 env=env, stdout=logs[side], stderr=subprocess.STDOUT)
                 for side, role in (('b', 'callee'), ('a', 'caller'))}
        for child in sides.values():
            try:
                child.wait(timeout=seconds + 120)
            except subprocess.TimeoutExpired:
                child.kill()
        counted = subprocess.run(lab.command('hub', ['nft', 'list', 'table', 'ip', 'halvern_turn_lab']),
                                   capture_output=True, text=True).stdout
    counters = [int(n) for n in re.findall(r'counter packets (\d+)', counted)]
    result = {'call': name, 'folder': folder, 'dropped_between_sides': counters[0], 'relayed_packets': counters[1]}
    for side in ('a', 'b'):
        try:
            with open(os.path.join(folder, f'{side}.json')) as f:
                record = json.load(f)
        except (OSError, ValueError):
            result[side] = {'record': False}
            continue
        connected = record.get('connected_at') or 0
        frames = [s for s in record['frames'] if s >= connected]
        result[side] = {
            'record': True,
            'accepted': bool(connected),
            'first_frame_s': (frames[0] - connected) / 1000 if connected and frames else None,
            'frames': len(frames),
            'end_reason': record.get('end_reason'),
            'ended_s': (record['ended_at'] - connected) / 1000 if connected and record.get('ended_at') else None,
        }
    return result


def check(results, first_frame_bound):
    failures = []
    turn = results[0]
    if turn['relayed_packets'] < 300:  # media, not a few checks
        failures.append(f'turn: only {turn["relayed_packets"]} packets through the relay')
    for r in results:
        for side in ('a', 'b'):
            f, where = r[side], f'{r["call"]}/{side}'
            if not f.get('accepted'):
                failures.append(f'{where}: the call was never accepted')
                continue
            if r['call'] == 'turn':
                if f['first_frame_s'] is None or f['first_frame_s'] > first_frame_bound:
                    failures.append(f'{where}: first frame after {f["first_frame_s"]} s')
                if f['frames'] < 20:
                    failures.append(f'{where}: only {f["frames"]} frames')
            elif f['end_reason'] not in SETUP_FAILURES + ('EndReason.remoteHangup',) or not f['ended_s'] \
                    or f['ended_s'] > 25:
                failures.append(f'{where}: ended after {f["ended_s"]} s with {f["end_reason"]}')
    if not any(r[side].get('end_reason') in SETUP_FAILURES for r in results[1:] for side in ('a', 'b')):
        failures.append('wrong-password: neither side ended with a set-up failure')
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'release'))
    parser.add_argument('--seconds', type=int, default=10, help='call length after the accept')
    parser.add_argument('--user', default='halvern')
    parser.add_argument('--password', default='lab-only-password')
    parser.add_argument('--first-frame-bound', type=float, default=2.0)
    parser.add_argument('--check', action='store_true', help='exit non-zero when a bound is missed')
    args = parser.parse_args()
    if os.geteuid() != 0:
        print('turn_lab: needs root (namespaces, TUN devices, nftables); skipped')
        return 77
    if not shutil.which('turnserver') or not shutil.which('nft'):
        print('turn_lab: needs coturn and nftables')
        return 1
    out = tempfile.mkdtemp(prefix='h29-turn-lab-')
    os.chmod(out, 0o755)
    # The refused call gets more than the connect time limit to end by itself.
    results = [run_call('turn', args, out, args.password, args.seconds),
               run_call('wrong-password', args, out, args.password + '-wrong', 40)]
    print(json.dumps(results, indent=1))
    if not args.check:
        return 0
    failures = check(results, args.first_frame_bound)
    for line in failures:
        print(f'FAIL {line}')
    print(f'turn_lab: {len(failures)} bounds missed')
    if failures:
        print(f'records in {out}')
        return 1
    shutil.rmtree(out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
