#!/usr/bin/env python3
"""A network lab for calls: two client namespaces and a hub, shaped in user space.

    hub  (server; 10.23.0.1 on its loopback, routes between the two links)
     |- link a: TUN pair, shaped each way -- namespace a (10.23.1.2)
     |- link b: TUN pair, shaped each way -- namespace b (10.23.2.2)

Each namespace is unnamed, held by one `sleep` child that dies with this
process (PR_SET_PDEATHSIG), and each link is a pair of TUN devices whose file
descriptors this process holds: when it ends, by any signal, the links and
namespaces are gone. Processes started through the lab get the same death
signal, and whatever still runs in the namespaces is killed on close.

This kernel has no netem, so one forwarder thread moves every packet between
the two TUN devices of a link and applies, per direction: delay, jitter (kept
in order, as most real paths do), random loss, a rate with a drop-tail queue
bounded in milliseconds, an outage (all traffic cut for a while) and dead UDP
(everything but TCP to or from the hub is dropped: signaling stays, media dies).

Use from Python (see README.md beside this file):

    from netlab import Lab
    with Lab(tag='h23', a='loss3', b='clean') as lab:
        lab.popen('hub', ['halvern-server', ...])
        lab.popen('a', [...]); lab.popen('b', [...])
        lab.outage('a', 5.0)            # or lab.shape('a', deadudp=True)

or from a shell, the lab lasting as long as the command:

    sudo bench/netlab/netlab.py --a loss3 --b clean -- ./my-test.sh

The command gets NETLAB_NS_HUB/_A/_B (namespace files for `nsenter --net=`),
NETLAB_SERVER (hub address), NETLAB_ADDR_A/_B and NETLAB_CONTROL (a FIFO that
takes lines such as `a outage 5`, `b profile rate400k`, `a deadudp`).
"""
import argparse, ctypes, fcntl, heapq, os, random, select, signal, socket, struct, subprocess, sys
import tempfile, threading, time
from dataclasses import dataclass, replace

SERVER = '10.23.0.1'
ADDRS = {'a': ('10.23.1.1', '10.23.1.2'), 'b': ('10.23.2.1', '10.23.2.2')}  # (hub side, client side)


@dataclass(frozen=True)
class Shape:
    delay_ms: float = 0.0      # one way
    jitter_ms: float = 0.0     # +- uniform, packets kept in order
    loss: float = 0.0          # 0..1, independent per packet
    rate_bps: float = 0.0      # 0: unlimited
    queue_ms: float = 250.0    # drop-tail bound on the rate queue
    deadudp: bool = False


PROFILES = {
    'clean': Shape(),
    'loss3': Shape(delay_ms=40, loss=0.03),
    'loss10': Shape(delay_ms=80, jitter_ms=20, loss=0.10),
    'rate1m': Shape(delay_ms=20, rate_bps=1_000_000),
    'rate400k': Shape(delay_ms=20, rate_bps=400_000),
    'rate150k': Shape(delay_ms=20, rate_bps=150_000),
    # The two below start clean; the event is triggered by whoever drives the
    # call (Lab.outage / Lab.shape), at the moment it chooses.
    'outage5s': Shape(),
    'deadudp': Shape(),
}

TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def open_tun(name):
    fd = os.open('/dev/net/tun', os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Direction:
    """One way of a link: a queue of packets with their departure times."""

    def __init__(self, shape):
        self.shape = shape
        self.link_free = 0.0    # when the rate-limited link has sent its backlog
        self.last_out = 0.0     # departure of the previous packet (keeps order)
        self.cut_until = 0.0
        self.counts = {'in': 0, 'out': 0, 'lost': 0, 'queue_drop': 0, 'cut': 0}

    def admit(self, packet, now):
        """The time `packet` leaves this direction, or None when it is dropped."""
        s = self.shape
        self.counts['in'] += 1
        if now < self.cut_until or (s.deadudp and not signaling(packet)):
            self.counts['cut'] += 1
            return None
        if s.loss and random.random() < s.loss:
            self.counts['lost'] += 1
            return None
        sent = now
        if s.rate_bps:
            start = max(now, self.link_free)
            if (start - now) * 1000 > s.queue_ms:
                self.counts['queue_drop'] += 1
                return None
            self.link_free = sent = start + len(packet) * 8 / s.rate_bps
        delay = s.delay_ms + (random.uniform(-s.jitter_ms, s.jitter_ms) if s.jitter_ms else 0)
        due = max(sent + max(delay, 0) / 1000, self.last_out)
        self.last_out = due
        return due


def signaling(packet):
    """TCP to or from the hub's server address: what dead UDP lets through."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 6:
        return False
    server = socket.inet_aton(SERVER)
    return packet[12:16] == server or packet[16:20] == server


class Link(threading.Thread):
    """Forwards between the client's TUN and the hub's TUN, shaping both ways."""

    def __init__(self, client_fd, hub_fd, shape):
        super().__init__(daemon=True)
        self.fds = {client_fd: hub_fd, hub_fd: client_fd}
        self.dirs = {client_fd: Direction(shape), hub_fd: Direction(shape)}  # keyed by the reading side
        self.heap, self.seq = [], 0
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        self.stopping = False

    def shape(self, shape):
        with self.lock:
            for d in self.dirs.values():
                d.shape = shape

    def current(self):
        with self.lock:
            return next(iter(self.dirs.values())).shape

    def cut(self, seconds):
        with self.lock:
            for d in self.dirs.values():
                d.cut_until = time.monotonic() + seconds
                # What was already in flight is lost with the link.
            self.heap.clear()

    def stats(self):
        with self.lock:
            up, down = list(self.dirs.values())
            return {'up': dict(up.counts), 'down': dict(down.counts)}

    def stop(self):
        self.stopping = True
        os.write(self.wake_w, b'x')

    def run(self):
        readers = list(self.fds) + [self.wake_r]
        while not self.stopping:
            with self.lock:
                timeout = max(0.0, self.heap[0][0] - time.monotonic()) if self.heap else None
            ready, _, _ = select.select(readers, [], [], timeout)
            now = time.monotonic()
            with self.lock:
                for fd in ready:
                    if fd == self.wake_r:
                        os.read(fd, 64)
                        continue
                    for _ in range(64):
                        try:
                            packet = os.read(fd, 65536)
                        except (BlockingIOError, OSError):
                            break
                        due = self.dirs[fd].admit(packet, now)
                        if due is not None:
                            heapq.heappush(self.heap, (due, self.seq, self.fds[fd], packet))
                            self.seq += 1
                        self.dirs[fd].counts['out'] += due is not None
                while self.heap and self.heap[0][0] <= now:
                    _, _, out, packet = heapq.heappop(self.heap)
                    try:
                        os.write(out, packet)
                    except OSError:
                        pass  # the receiving side's queue is full: a drop, as on a real link


class Lab:
    """The hub and two client namespaces, links shaped by `a` and `b` (profile names or Shapes)."""

    def __init__(self, tag='h23', a='clean', b='clean'):
        self.tag = tag
        self.shapes = {'a': resolve(a), 'b': resolve(b)}
        self.holders, self.children, self.links, self.fds = {}, [], {}, []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def ns(self, side):
        return f'/proc/{self.holders[side].pid}/ns/net'

    def start(self):
        for side in ('hub', 'a', 'b'):
            self.holders[side] = subprocess.Popen(['unshare', '--net', '--', 'sleep', 'infinity'],
                                                  preexec_fn=die_with_parent)
        for side in self.holders:  # unshare execs sleep once the namespace is made
            for _ in range(200):
                if os.readlink(self.ns(side)) != os.readlink('/proc/self/ns/net'):
                    break
                time.sleep(0.01)
        self.run('hub', ['ip', 'link', 'set', 'lo', 'up'])
        self.run('hub', ['ip', 'addr', 'add', f'{SERVER}/32', 'dev', 'lo'])
        self.run('hub', ['sysctl', '-qw', 'net.ipv4.ip_forward=1'])
        for side in ('hub', 'a', 'b'):
            self.run(side, ['sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1'])
        for side in ('a', 'b'):
            hub_addr, client_addr = ADDRS[side]
            names = (f'{self.tag}{side}{os.getpid() % 100000}', f'{self.tag}h{side}{os.getpid() % 100000}')
            client_fd, hub_fd = open_tun(names[0][:15]), open_tun(names[1][:15])
            self.fds += [client_fd, hub_fd]
            subprocess.run(['ip', 'link', 'set', names[0][:15], 'netns', str(self.holders[side].pid)], check=True)
            subprocess.run(['ip', 'link', 'set', names[1][:15], 'netns', str(self.holders['hub'].pid)], check=True)
            self.run(side, ['ip', 'link', 'set', names[0][:15], 'name', 'eth0'])
            self.run('hub', ['ip', 'link', 'set', names[1][:15], 'name', f'to{side}'])
            self.run(side, ['ip', 'link', 'set', 'lo', 'up'])
            self.run(side, ['ip', 'addr', 'add', f'{client_addr}/24', 'dev', 'eth0'])
            self.run(side, ['ip', 'link', 'set', 'eth0', 'up', 'mtu', '1400'])
            self.run(side, ['ip', 'route', 'add', 'default', 'via', hub_addr])
            self.run('hub', ['ip', 'addr', 'add', f'{hub_addr}/24', 'dev', f'to{side}'])
            self.run('hub', ['ip', 'link', 'set', f'to{side}', 'up', 'mtu', '1400'])
            self.links[side] = Link(client_fd, hub_fd, self.shapes[side])
            self.links[side].start()

    def close(self):
        for link in self.links.values():
            link.stop()
        inodes = set()
        for side, holder in self.holders.items():
            try:
                inodes.add(os.readlink(self.ns(side)))
            except OSError:
                pass
        own = os.readlink('/proc/self/ns/net')
        inodes.discard(own)
        for pid in os.listdir('/proc'):  # whatever still runs in the lab's namespaces
            if pid.isdigit() and int(pid) != os.getpid():
                try:
                    if os.readlink(f'/proc/{pid}/ns/net') in inodes:
                        os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        for child in self.children + list(self.holders.values()):
            try:
                child.kill()
                child.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for link in self.links.values():
            link.join(timeout=2)
        for fd in self.fds:
            os.close(fd)
        self.fds, self.links, self.holders = [], {}, {}

    def command(self, side, argv):
        return ['nsenter', f'--net={self.ns(side)}', '--'] + list(argv)

    def run(self, side, argv, **kw):
        return subprocess.run(self.command(side, argv), check=True, **kw)

    def popen(self, side, argv, **kw):
        """Start `argv` in namespace `side` ('hub', 'a', 'b'); it dies with the lab."""
        child = subprocess.Popen(self.command(side, argv), preexec_fn=die_with_parent, **kw)
        self.children.append(child)
        return child

    def shape(self, side, profile=None, **changes):
        """Reshape a link now: a profile name or Shape, and/or single fields (deadudp=True)."""
        link = self.links[side]
        link.shape(replace(resolve(profile) if profile is not None else link.current(), **changes))

    def outage(self, side, seconds):
        """Cut all traffic of `side` for `seconds` (packets in flight are lost too)."""
        self.links[side].cut(seconds)

    def stats(self):
        return {side: link.stats() for side, link in self.links.items()}


def resolve(profile):
    if isinstance(profile, Shape):
        return profile
    if profile not in PROFILES:
        raise ValueError(f'unknown profile {profile!r}; known: {", ".join(PROFILES)}')
    return PROFILES[profile]


def control(lab, path):
    """Lines on the FIFO: `<side> profile NAME`, `<side> outage SECONDS`, `<side> deadudp`, `<side> clean`."""
    while True:
        with open(path) as fifo:
            for line in fifo:
                words = line.split()
                try:
                    side, verb = words[0], words[1]
                    if verb == 'profile':
                        lab.shape(side, words[2])
                    elif verb == 'outage':
                        lab.outage(side, float(words[2]))
                    elif verb == 'deadudp':
                        lab.shape(side, deadudp=True)
                    elif verb == 'clean':
                        lab.shape(side, 'clean')
                    else:
                        raise ValueError(verb)
                except (IndexError, ValueError, KeyError) as error:
                    print(f'netlab: bad control line {line.strip()!r}: {error}', file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0],
                                     epilog='profiles: ' + ', '.join(PROFILES))
    parser.add_argument('--tag', default='h23', help='prefix of the TUN device names')
    parser.add_argument('--a', default='clean', help='profile of side a')
    parser.add_argument('--b', default='clean', help='profile of side b')
    parser.add_argument('command', nargs=argparse.REMAINDER, help='-- command to run while the lab stands')
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not command:
        parser.error('give a command after --')
    if os.geteuid() != 0:
        sys.exit('netlab: run as root (namespaces and TUN devices)')
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    folder = tempfile.mkdtemp(prefix=f'{args.tag}-netlab-')
    fifo = os.path.join(folder, 'control')
    os.mkfifo(fifo, 0o600)
    try:
        with Lab(args.tag, args.a, args.b) as lab:
            threading.Thread(target=control, args=(lab, fifo), daemon=True).start()
            env = dict(os.environ, NETLAB_NS_HUB=lab.ns('hub'), NETLAB_NS_A=lab.ns('a'), NETLAB_NS_B=lab.ns('b'),
                       NETLAB_SERVER=SERVER, NETLAB_ADDR_A=ADDRS['a'][1], NETLAB_ADDR_B=ADDRS['b'][1],
                       NETLAB_CONTROL=fifo)
            child = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)
            lab.children.append(child)
            try:
                status = child.wait()
            except KeyboardInterrupt:
                status = 130
            print(f'netlab: {lab.stats()}', file=sys.stderr)
            return status
    finally:
        os.unlink(fifo)
        os.rmdir(folder)


if __name__ == '__main__':
    sys.exit(main())
