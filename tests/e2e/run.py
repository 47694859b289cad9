"""Runs the user journeys against an installed halvern and halvern-server.

Usage: run.py --install DIR --out DIR [--only NAME ...]
Expects a private D-Bus session (DBUS_SESSION_BUS_ADDRESS) whose accessibility bus it starts.
"""
import argparse
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atspi_tree as at  # noqa: E402
import figures  # noqa: E402
import harness  # noqa: E402
import journeys  # noqa: E402
import desktop_journeys  # noqa: E402
import keyboard_journeys  # noqa: E402
import later_journeys  # noqa: E402
from person import Person  # noqa: E402


class Recorder:
    """Screenshots of every step, numbered, in the current journey's folder."""

    def __init__(self, out):
        self.out = out
        self.folder = out
        self.count = 0
        self.last = {}

    def begin(self, journey):
        self.folder = os.path.join(self.out, journey)
        os.makedirs(self.folder, exist_ok=True)
        self.count = 0

    def path(self, person, step):
        self.count += 1
        return os.path.join(self.folder, f'{self.count:02d}-{person.name}-{step}.png')

    def shot(self, person, step):
        path = self.path(person, step)
        person.client.display.screenshot(path)
        self.last[person.name] = path
        return path


class World:
    def __init__(self, session, recorder):
        self.session = session
        self.recorder = recorder
        self.people = {}
        self.alias_of_bob = None
        self.alice = self.person('alice')
        self.bob = self.person('bob')
        self.carol = None

    def person(self, profile, label=None):
        p = Person(self.session.client(profile, label), self.recorder)
        self.people[p.name] = p
        return p

    def start(self, p):
        p.client.start()
        p.focus_window()
        return p

    def quit(self, p):
        code = p.client.quit()
        if code != 0:
            raise at.StepFailed(f'{p.name}: halvern exited with {code} after its window was closed')

    def running(self):
        return [p for p in self.people.values() if p.client.proc is not None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--install', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--only', action='append', help='a journey by number or name; repeatable')
    parser.add_argument('--pids', help='file that records the process id of everything started')
    parser.add_argument('--figures', action='store_true', help='also measure the README figures')
    args = parser.parse_args()
    # A stop from outside still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    session = harness.Session(os.path.abspath(args.install), os.path.abspath(args.out), args.pids)
    recorder = Recorder(session.out)
    results = []
    try:
        session.processes.start(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'],
                                os.path.join(session.out, 'at-spi.log'))
        session.server.start()
        session.notifications.start()
        world = World(session, recorder)
        for p in (world.alice, world.bob):
            p.client.launch()
        for p in (world.alice, world.bob):
            p.client.wait_window()
            p.focus_window()
        selected = (journeys.JOURNEYS + later_journeys.JOURNEYS + keyboard_journeys.JOURNEYS +
                    desktop_journeys.JOURNEYS)
        for index, journey in enumerate(selected, 1):
            name = f'{index}-{journey.__name__.replace("_", "-")}'
            if args.only and journey.__name__ not in args.only and str(index) not in args.only:
                continue
            recorder.begin(name)
            began = time.monotonic()
            try:
                journey(world)
                results.append((name, None))
                print(f'PASS {name} ({time.monotonic() - began:.1f} s)', flush=True)
            except Exception as error:
                shots = []
                for p in world.running():
                    try:
                        shots.append(p.shot('failure'))
                        # What the client offered to assistive technology at that moment.
                        with open(shots[-1][:-4] + '-tree.txt', 'w') as f:
                            f.write('\n'.join(at.dump(p.app)) + '\n')
                    except Exception:
                        pass
                detail = ''.join(traceback.format_exception_only(type(error), error)).strip()
                results.append((name, detail))
                print(f'FAIL {name}: {detail}', flush=True)
                for line in traceback.format_tb(error.__traceback__)[-3:]:
                    print('    ' + line.strip().replace('\n', '\n    '), flush=True)
                for shot in shots:
                    print(f'    screenshot: {shot}', flush=True)
                # The next journeys start from the state this one left; stop here.
                break
        if args.figures and not any(r[1] for r in results):
            figures.measure(world)
    finally:
        session.close()
    failed = [r for r in results if r[1]]
    print(f'{len(results) - len(failed)} of {len(results)} journeys passed; output in {session.out}')
    return 1 if failed or not results else 0


if __name__ == '__main__':
    sys.exit(main())
