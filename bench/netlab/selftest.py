#!/usr/bin/env python3
"""Checks that the lab shapes what it claims: delay, loss, rate, outage, dead UDP.

    sudo bench/netlab/selftest.py

Sends bounded bursts of UDP from namespace a to an echo in namespace b (and one
TCP exchange with the hub) and compares what arrives with each profile.
Exits non-zero when a figure is out of its bounds (wide enough for a loaded
2-core machine: the forwarder is a Python thread).
"""
import os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netlab import ADDRS, SERVER, Lab, Shape  # noqa: E402

# Runs inside a namespace: echoes UDP (port 24001) and TCP (port 24002) until killed.
ECHO = r'''
import socket, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 24001))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind(("0.0.0.0", 24002)); t.listen()
def tcp():
    while True:
        c, _ = t.accept(); c.sendall(c.recv(100)); c.close()
threading.Thread(target=tcp, daemon=True).start()
while True:
    data, peer = u.recvfrom(2000); u.sendto(data, peer)
'''

# Runs in namespace a: sends COUNT datagrams of SIZE bytes every GAP s to HOST,
# prints "received median_rtt_ms sending_s", then one TCP echo with the hub.
PROBE = r'''
import socket, statistics, sys, time
host, count, size, gap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.002)
sent, rtts, start = {}, [], time.monotonic()
def drain():
    try:
        while True:
            data = s.recv(2000); rtts.append(time.monotonic() - sent[int(data[:8])])
    except (socket.timeout, BlockingIOError):
        pass
for i in range(count):
    sent[i] = time.monotonic(); s.sendto(b"%08d" % i + b"x" * (size - 8), (host, 24001))
    deadline = sent[i] + gap
    while time.monotonic() < deadline: drain()
sending = time.monotonic() - start
end = time.monotonic() + 1.0
while time.monotonic() < end: drain()
tcp = "none"
try:
    c = socket.create_connection((sys.argv[5], 24002), timeout=3); c.sendall(b"ping"); tcp = c.recv(100).decode()
except OSError:
    pass
print(len(rtts), 1000 * statistics.median(rtts) if rtts else -1, sending, tcp)
'''


def probe(lab, count, size, gap):
    out = lab.run('a', [sys.executable, '-c', PROBE, ADDRS['b'][1], str(count), str(size), str(gap), SERVER],
                  capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), float(out[2]), out[3]


def check(name, ok, detail):
    print(f'{"ok  " if ok else "FAIL"} {name}: {detail}', flush=True)
    return ok


def main():
    if os.geteuid() != 0:
        print('netlab selftest: needs root (namespaces, TUN devices); skipped')
        return 77
    good = True
    with Lab(tag='h23t', a='clean', b='clean') as lab:
        for side in ('hub', 'b'):
            lab.popen(side, [sys.executable, '-c', ECHO])
        time.sleep(0.5)
        got, rtt, _, tcp = probe(lab, 50, 200, 0.01)
        good &= check('clean', got == 50 and rtt < 50 and tcp == 'ping', f'{got}/50 back, rtt {rtt:.1f} ms')

        lab.shape('a', Shape(delay_ms=40))
        lab.shape('b', Shape(delay_ms=10))
        got, rtt, _, _ = probe(lab, 50, 200, 0.01)
        good &= check('delay', got == 50 and 95 <= rtt < 200, f'rtt {rtt:.1f} ms for 2x(40+10) ms')

        lab.shape('a', 'loss10')  # 10 % each way on a: about 19 % of round trips lost
        lab.shape('b', 'clean')
        got, rtt, _, _ = probe(lab, 400, 200, 0.005)
        good &= check('loss10', 0.70 * 400 < got < 0.90 * 400, f'{got}/400 back, rtt {rtt:.1f} ms (160 +- 40)')

        # 400 kbit/s with a 250 ms queue: 1200-byte datagrams offered at 960 kbit/s for 2 s.
        lab.shape('a', 'rate400k')
        # What gets through: the rate over the sending time plus the 250 ms queue, in 1228-byte packets.
        got, _, sending, _ = probe(lab, 200, 1200, 0.01)
        expected = (sending + 0.25) * 400_000 / (1228 * 8)
        good &= check('rate400k', 0.8 * expected <= got <= 1.1 * expected,
                      f'{got}/200 back in {sending:.2f} s, {expected:.0f} expected')

        lab.shape('a', 'clean')
        lab.outage('a', 1.0)
        got, _, _, _ = probe(lab, 200, 200, 0.01)
        good &= check('outage 1 s', 60 <= got <= 140, f'{got}/200 back during a 2 s send with 1 s cut')

        lab.shape('a', deadudp=True)
        got, _, _, tcp = probe(lab, 50, 200, 0.01)
        good &= check('deadudp', got == 0 and tcp == 'ping', f'{got}/50 UDP back, TCP to the hub: {tcp}')
        inodes = {os.readlink(lab.ns(side)) for side in ('hub', 'a', 'b')}
    left = [p for p in os.listdir('/proc') if p.isdigit() and readlink_net(p) in inodes]
    good &= check('clean-up', not left, f'processes left in the lab namespaces: {left}')
    links = subprocess.run(['ip', '-o', 'link'], capture_output=True, text=True).stdout
    good &= check('links', 'h23t' not in links, 'no h23t device left')
    return 0 if good else 1


def readlink_net(pid):
    try:
        return os.readlink(f'/proc/{pid}/ns/net')
    except OSError:
        return None


if __name__ == '__main__':
    sys.exit(main())
