"""The README's figures, measured from outside the processes: start-up, memory, lobby latency and
call set-up. Run after the journeys with clients of their own."""
import json
import os
import statistics
import time

from gi.repository import GLib
import pyatspi

import atspi_tree as at
import harness
from journeys import place_call, remote_video_shown

STARTS = 5
LOBBY_MESSAGES = 15
CALLS = 3
IDLE_SECONDS = 10
HEAVY_CONVERSATIONS = 100
HEAVY_MESSAGES = 1000


def timed_start(w, p):
    """Process start to the main window mapped on its display."""
    watch = harness.MapWatch(p.client.display)
    try:
        p.client.launch()
        seconds = watch.next_map() - p.client.started_at
    finally:
        watch.close()
    p.client.wait_window()
    return seconds


def write_heavy_histories(folder, my_id):
    """100 conversations of 1,000 messages each, half of them the user's own, as the client writes them."""
    for c in range(HEAVY_CONVERSATIONS):
        peer = f'P{c:05d}'
        messages = []
        for m in range(HEAVY_MESSAGES):
            mine = m % 2 == 1
            ts = 1765800000 + c * 10 + m // 1000
            messages.append({'msg_id': f'{c:04x}{m:028x}', 'from_id': my_id if mine else peer,
                             'to': peer if mine else my_id,
                             'text': f'message {m} with a few words \U0001F642 of text',
                             'ts': time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(ts)) + f'.{m % 1000:03d}000Z',
                             'status': 'delivered'})
        with open(os.path.join(folder, f'history-{peer}.json'), 'w', encoding='utf-8') as f:
            json.dump(messages, f, ensure_ascii=False, separators=(',', ':'))


def start_up(w, figures):
    runs = []
    for i in range(STARTS):
        p = w.person(f'empty{i}')
        runs.append(timed_start(w, p))
        p.wait_signed_in()
        w.quit(p)
    figures['start_empty_s'] = runs

    heavy = w.person('heavy')
    w.start(heavy)
    my_id = heavy.wait_signed_in()
    w.quit(heavy)
    write_heavy_histories(os.path.join(w.session.data_home, 'Tessaly', 'halvern', 'profiles', 'heavy'), my_id)
    runs = []
    for _ in range(STARTS):
        runs.append(timed_start(w, heavy))
        heavy.wait_signed_in()
        heavy.row('P00099', timeout=30)
        w.quit(heavy)
    figures['start_heavy_s'] = runs
    return heavy


class Listener:
    """Counts accessibility events of the message lists while the GLib loop is pumped."""

    def __init__(self):
        self.events = 0
        pyatspi.Registry.registerEventListener(self._on_event, 'object:children-changed')

    def _on_event(self, event):
        self.events += 1

    def wait(self, predicate, timeout):
        context = GLib.MainContext.default()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            seen = self.events
            if predicate():
                return time.monotonic()
            while self.events == seen and time.monotonic() < end:
                context.iteration(False)
                time.sleep(0.001)
        raise at.StepFailed('timed out waiting for the lobby message')

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, 'object:children-changed')


def last_text(message_list):
    count = message_list.childCount
    return at.name(message_list.getChildAtIndex(count - 1).getChildAtIndex(1)) if count else None


def lobby_latency(a, b, figures):
    a.open_lobby()
    b.open_lobby()
    received = b.wait('lobby message list', role_name='list', exact='Messages')
    listener = Listener()
    runs = []
    try:
        for i in range(LOBBY_MESSAGES):
            text = f'latency probe {i} \u23F1'
            a.type_into('Message', text)
            send = a.wait('send button', role_name='push button', exact='Send')
            pressed = time.monotonic()
            at.press(send)
            seen = listener.wait(lambda: last_text(received) == text, 10)
            runs.append(seen - pressed)
    finally:
        listener.close()
    figures['lobby_latency_s'] = runs


def call_figures(w, a, b, figures):
    runs = []
    a.peer_title = b.id
    for i in range(CALLS):
        place_call(w, a, b)
        accept = b.wait('accept button', role_name='push button', exact='Accept')
        pressed = time.monotonic()
        at.press(accept)
        b.wait('call screen', role_name='label', prefix='Inbound video bytes: ', timeout=20)
        b.wait_for('remote video', lambda: remote_video_shown(w, b, f'call-{i}'), 30)
        runs.append(time.monotonic() - pressed)
        if i == CALLS - 1:
            time.sleep(IDLE_SECONDS)
            figures['rss_call_kb'] = [a.client.rss_kb(), b.client.rss_kb()]
        a.button('Hang up')
        a.wait_footer_message('Call ended.')
        b.wait_footer_message('The other side hung up.')
    figures['accept_to_video_s'] = runs


def summary(values):
    return {'median': statistics.median(values), 'min': min(values), 'max': max(values), 'runs': len(values)}


def measure(w):
    figures = {}
    w.recorder.begin('figures')
    heavy = start_up(w, figures)
    a, b = w.person('fig-a'), w.person('fig-b')
    for p in (a, b, heavy):
        w.start(p)
        p.wait_signed_in()
    time.sleep(IDLE_SECONDS)  # memory settles after sign-in
    figures['rss_idle_kb'] = [a.client.rss_kb(), b.client.rss_kb()]
    figures['rss_idle_heavy_kb'] = [heavy.client.rss_kb()]
    w.quit(heavy)
    lobby_latency(a, b, figures)
    call_figures(w, a, b, figures)
    result = {k: summary(v) for k, v in figures.items()}
    with open(os.path.join(w.session.out, 'figures.json'), 'w') as f:
        json.dump({'summary': result, 'runs': figures}, f, indent=1)
    for key, s in result.items():
        print(f'FIGURE {key}: median {s["median"]:.3f} (min {s["min"]:.3f}, max {s["max"]:.3f}, {s["runs"]} runs)',
              flush=True)
