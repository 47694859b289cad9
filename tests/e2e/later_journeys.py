"""Journeys about refusals, restarts and lost connections, after the ones of everyday use."""
import os
import shutil
import time

import atspi_tree as at
from journeys import expect, place_call

REJECTED = 'The call was rejected.'
PROFILE_OPEN = 'This profile is already open.'


def header_call_button(p):
    return p.wait('header call button', role_name='push button', exact='Call')


# 6 ------------------------------------------------------------------------------------------
def reject_and_busy(w):
    a, b = w.alice, w.bob
    place_call(w, a, b)
    b.shot('incoming')
    b.button('Reject')
    a.wait_footer_message(REJECTED)
    b.wait('main screen back after rejecting', role_name='text', exact='Search')
    a.shot('rejected')

    carol = w.carol = w.person('carol')
    w.start(carol)
    carol.wait_signed_in()
    carol.wait_for(f'{b.id} online in the sidebar', lambda: (carol.row_parts(b.id) or [None, None])[1] == 'online')

    # While Bob's phone rings for Alice, Carol's call to him is refused by the server.
    place_call(w, a, b)
    carol.open(b.id)
    carol.button('Call')
    refused = carol.wait_footer_message('That user is in another call.')
    expect(carol.find(role_name='label', prefix='Calling ') is None, 'carol: still "Calling" after the refusal')
    carol.shot('refused-while-ringing')
    b.wait('only Alice\'s call rings', role_name='label', exact='Incoming call from ' + a.id)
    b.button('Accept')
    b.wait('call screen', role_name='label', prefix='Inbound video bytes: ', timeout=20)

    # Once they talk, Carol sees both busy and cannot call either.
    carol.wait_for(f'{b.id} busy', lambda: (carol.row_parts(b.id) or [None, None])[1] == 'busy')
    carol.wait_for(f'{a.id} busy', lambda: (carol.row_parts(a.id) or [None, None])[1] == 'busy')
    carol.wait('header saying "busy"', role_name='label', exact='busy')
    expect(not at.is_enabled(header_call_button(carol)), 'carol: the call button is enabled for a busy peer')
    expect(at.name(refused) == 'That user is in another call.', 'carol: refusal text changed')
    carol.shot('peer-busy')
    b.button('Hang up')
    b.wait_footer_message('Call ended.')
    a.wait_footer_message('The other side hung up.')
    carol.wait_for(f'{b.id} online again', lambda: (carol.row_parts(b.id) or [None, None])[1] == 'online')
    w.quit(carol)


# 7 ------------------------------------------------------------------------------------------
def restart(w):
    a, b = w.alice, w.bob
    before = {}
    for p in (a, b):
        p.open(p.peer_title)
        before[p.name] = (p.id, p.messages())
    expect(before['alice'][1], 'alice: no direct messages to compare after the restart')
    for p in (a, b):
        w.quit(p)
    for p in (a, b):
        w.start(p)
    for p in (a, b):
        old_id, old_messages = before[p.name]
        expect(p.wait_signed_in() == old_id, f'{p.name}: identifier changed from {old_id} to {p.id}')
        p.open(p.peer_title)
        p.wait_for('the direct history back, marks as they were', lambda p=p, m=old_messages: p.messages() == m)
        p.shot('direct-history-back')
    a.row(w.alias_of_bob)
    a.open_lobby()
    a.wait_message('Hello lobby! \U0001F44B\u2615 Grüße', sender='You')
    a.shot('lobby-history-back')


# 8 ------------------------------------------------------------------------------------------
def server_restart(w):
    a, b = w.alice, w.bob
    a.open(a.peer_title)
    b.open(b.peer_title)
    w.session.server.stop()
    # Between attempts, every 2 s, the footer says "disconnected"; an attempt shows "connecting".
    for p in (a, b):
        p.wait_for('connection lost', lambda p=p: p.label('Connection: ') in ('Connection: connecting',
                                                                               'Connection: disconnected'), 10)
    a.shot('server-down')
    text = 'Written while the server was down'
    left = a.send(text)
    expect(left == text, f'alice: the refused message left {left!r} in the field')
    expect(all(m[1] != text for m in a.messages()), 'alice: the refused message was added to the conversation')
    a.shot('send-refused')
    w.session.server.start()
    # The clients retry every 2 s.
    for p in (a, b):
        p.wait_connection('connected', timeout=8)
    a.button('Send')
    a.wait_for('the message field emptied by the send', lambda: a.field_text('Message') == '')
    a.wait_message(text, sender='You', mark='\u2713\u2713')
    b.wait_message(text, sender=a.id)
    a.shot('sent-after-reconnect')
    b.shot('received-after-reconnect')


# 9 ------------------------------------------------------------------------------------------
def signed_in_elsewhere(w):
    a = w.alice
    # The same profile a second time is refused: it says so and ends with 1.
    same = w.person('alice', label='alice-again')
    same.client.launch()

    def refusal():
        for app in at.halvern_apps():
            if at.app_pid(app) == same.client.proc.pid:
                return at.find(app, role_name='push button', exact='OK') if at.find(
                    app, role_name='label', exact=PROFILE_OPEN) else None
        return None
    ok = at.wait_until(refusal, 20, f'alice-again: {PROFILE_OPEN!r} shown')
    at.press(ok)
    code = same.client.proc.wait(20)
    expect(code == 1, f'the refused instance exited with {code}, not 1')
    w.session.processes.stop(same.client.proc)
    same.client.proc = None
    a.wait_connection('connected')
    # The same identity on another machine (a copy of the profile) replaces this session.
    profiles = os.path.join(w.session.data_home, 'Tessaly', 'halvern', 'profiles')
    elsewhere = os.path.join(profiles, 'alice-elsewhere')
    os.makedirs(elsewhere, mode=0o700, exist_ok=True)
    shutil.copy(os.path.join(profiles, 'alice', 'identity.json'), elsewhere)
    twin = w.person('alice-elsewhere')
    w.start(twin)
    expect(twin.wait_signed_in() == a.id, f'the second instance signed in as {twin.id}, not {a.id}')
    a.wait_footer_message('Signed in elsewhere.')
    a.wait_connection('disconnected')
    # The first instance must stay signed out: nothing changes over several reconnection delays.
    end = time.monotonic() + 6
    while time.monotonic() < end:
        expect(a.find(role_name='label', exact='Connection: disconnected') is not None,
               'alice: the replaced instance reconnected')
        time.sleep(0.2)
    twin.wait_connection('connected')
    a.shot('signed-in-elsewhere')
    twin.shot('signed-in')
    w.quit(twin)


JOURNEYS = [reject_and_busy, restart, server_restart, signed_in_elsewhere]
