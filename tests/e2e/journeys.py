"""The user journeys, in order; later journeys start from the state earlier ones left."""
import re
import subprocess

import atspi_tree as at

LONG = ('This is a long message that wraps over several lines of the bubble, so that the list has to '
        'measure it properly. ' * 12).strip()


def expect(condition, what):
    if not condition:
        raise at.StepFailed(what)


# 1 ------------------------------------------------------------------------------------------
def first_start(w):
    """Both clients get identities, see each other online, and the footer tells it."""
    a, b = w.alice, w.bob
    for p in (a, b):
        p.wait_signed_in()
        p.wait(f'"Profile: {p.name}"', role_name='label', exact='Profile: ' + p.name)
    expect(a.id != b.id, f'both clients got the identifier {a.id}')
    a.wait_for(f'{b.id} online in the sidebar', lambda: a.row_parts(b.id) and a.row_parts(b.id)[1] == 'online')
    b.wait_for(f'{a.id} online in the sidebar', lambda: b.row_parts(a.id) and b.row_parts(a.id)[1] == 'online')
    a.wait('lobby header counting one peer', role_name='label', exact='1 online')
    a.peer_title, b.peer_title = b.id, a.id
    a.shot('signed-in')
    b.shot('signed-in')


# 2 ------------------------------------------------------------------------------------------
def lobby_chat(w):
    a, b = w.alice, w.bob
    a.open_lobby()
    b.open_lobby()
    hello = 'Hello lobby! \U0001F44B\u2615 Grüße'
    a.send_ok(hello)
    b.wait_message(hello, sender=a.id)
    a.wait_message(hello, sender='You')
    b.send_ok(LONG)
    a.wait_message(LONG, sender=b.id)
    a.shot('lobby-both-ways')
    b.shot('lobby-both-ways')

    # Bob reads another conversation while Alice writes in the lobby.
    b.open(a.id)
    a.send_ok('Anyone here? \U0001F600')
    a.send_ok('Second line \U0001F389')
    b.wait_for('lobby row showing 2 unread', lambda: b.unread_of('Lobby') == 2)
    b.wait('lobby badge "2 unread"', role_name='label', exact='2 unread')
    b.shot('lobby-unread-badge')
    b.open_lobby()
    b.wait_for('lobby badge cleared by opening the lobby', lambda: b.unread_of('Lobby') == 0)
    b.wait_message('Second line \U0001F389', sender=a.id)
    b.shot('lobby-read')


# 3 ------------------------------------------------------------------------------------------
def direct_chat(w):
    a, b = w.alice, w.bob
    # Bob goes away; Alice has no conversation with him, so only a typed identifier reaches him.
    w.quit(b)
    a.wait_for(f'row of {b.id} gone once he is offline', lambda: a.row_parts(b.id) is None)
    a.type_into('Search', b.id.lower())
    expect(a.find(role_name='push button', prefix='Start chat with') is None,
           'alice: a lower-case identifier offers "Start chat with"')
    a.type_into('Search', b.id)
    a.press('"Start chat with" row', role_name='push button', exact='Start chat with ' + b.id)
    a.wait_for(f'conversation with {b.id} open', lambda: a.header_labels()[:1] == [b.id])
    expect(a.field_text('Search') == '', 'alice: the search field was not cleared')
    a.wait('header shows the peer offline', role_name='label', exact='offline')

    offline_text = 'Are you there? Sent while you were away \U0001F319'
    a.send_ok(offline_text)
    a.wait_message(offline_text, sender='You', mark='\u2713')
    a.shot('offline-accepted')

    w.start(b)
    b.wait_signed_in()
    a.wait_message(offline_text, sender='You', mark='\u2713\u2713', timeout=20)
    a.shot('offline-delivered')
    b.wait_for(f'row of {a.id} with 1 unread', lambda: b.unread_of(a.id) == 1)
    b.shot('direct-unread')
    b.open(a.id)
    b.wait_message(offline_text, sender=a.id)

    # Both online: "…" until the server takes the message, then "✓", then "✓✓". The server is held
    # still for a moment so that the first mark can be seen.
    online_text = 'Now we are both here \u2705'
    seen = []

    def mark_now():
        mark = a.mark_of(online_text)
        if mark and (not seen or seen[-1] != mark):
            seen.append(mark)
        return mark
    a.type_into('Message', online_text)
    w.session.server.pause()
    try:
        a.button('Send')
        a.wait_for('own message marked "…" while the server has not answered', lambda: mark_now() == '\u2026')
        a.shot('direct-pending')
    finally:
        w.session.server.resume()
    a.wait_for('own message marked "✓✓"', lambda: mark_now() == '\u2713\u2713')
    order = ['\u2026', '\u2713', '\u2713\u2713']
    expect(seen == sorted(seen, key=order.index), f'alice: marks went {seen}, not forward')
    b.wait_message(online_text, sender=a.id)
    b.send_ok('Got both \U0001F44D')
    a.wait_message('Got both \U0001F44D', sender=b.id)
    b.wait_message('Got both \U0001F44D', sender='You', mark='\u2713\u2713')
    a.shot('direct-both-ways')
    b.shot('direct-both-ways')


# 4 ------------------------------------------------------------------------------------------
def rename(w):
    a, b = w.alice, w.bob
    alias = 'Bob \U0001F6B2'
    a.open(b.id)
    a.button('Rename')
    field = a.wait('rename field', role_name='text', exact='Alias')
    expect(at.text_of(field) == '', 'alice: the rename field of a peer without alias is not empty')
    a.type_into('Alias', alias)
    a.shot('rename-dialog')
    a.button('Save')
    a.row(alias)
    a.wait_for('header shows the alias and the identifier',
               lambda: a.header_labels()[:2] == [alias, f'({b.id})'])
    a.wait_message('Got both \U0001F44D', sender=alias)
    a.shot('renamed')

    a.button('Rename')
    field = a.wait('rename field', role_name='text', exact='Alias')
    expect(at.text_of(field) == alias, f'alice: the rename field shows {at.text_of(field)!r}, not the alias')
    a.type_into('Alias', '')
    a.button('Save')
    a.row(b.id)
    a.wait_for('header shows the identifier again', lambda: a.header_labels()[:1] == [b.id]
               and f'({b.id})' not in a.header_labels())
    a.wait_message('Got both \U0001F44D', sender=b.id)
    a.shot('alias-cleared')

    # The alias that the restart journey expects back.
    a.button('Rename')
    a.type_into('Alias', 'Bobby')
    a.button('Save')
    a.row('Bobby')
    w.alias_of_bob = a.peer_title = 'Bobby'


# 5 ------------------------------------------------------------------------------------------
def stats_of(p):
    """(audio bytes, video bytes, frames) of the statistics box, None for '—'."""
    video = p.label('Inbound video bytes: ')
    audio = p.label('Inbound audio bytes: ')
    if not video or not audio:
        return None
    def num(text):
        return None if text == '\u2014' else int(text)
    m = re.fullmatch(r'Inbound video bytes: (\S+), frames: (\S+)', video)
    return num(audio.split(': ')[1]), num(m.group(1)), num(m.group(2))


def remote_video_shown(w, p, step):
    """Whether the centre of the remote view holds a picture that is not black."""
    path = p.recorder.path(p, step)
    window = p.find(role_name='push button', exact='Hang up').parent.parent
    x, y, width, height = at.extents(window)
    crop = (x + width // 4, y + height // 4, width // 2, height // 2)
    p.client.display.screenshot(path, crop)
    out = subprocess.run(['convert', path, '-colorspace', 'gray', '-format', '%[fx:mean] %[fx:standard_deviation]',
                          'info:'], capture_output=True, text=True, check=True).stdout.split()
    mean, spread = float(out[0]), float(out[1])
    return mean > 0.08 and spread > 0.05


def call_title(w, caller, callee):
    return w.alias_of_bob if callee is w.bob and caller is w.alice else callee.id


def place_call(w, caller, callee):
    caller.open(call_title(w, caller, callee))
    caller.button('Call')
    caller.wait('footer "Calling …"', role_name='label', prefix='Calling ')
    callee.wait('incoming-call screen', role_name='label', exact='Incoming call from ' + caller.id, timeout=20)
    callee.find(role_name='push button', exact='Accept')


def call(w):
    a, b = w.alice, w.bob
    place_call(w, a, b)
    a.wait('footer "Calling Bobby…"', role_name='label', exact='Calling Bobby\u2026')
    a.shot('calling')
    b.shot('incoming')
    b.button('Accept')
    for p in (a, b):
        p.wait('call screen', role_name='label', prefix='Inbound video bytes: ', timeout=20)
    b.wait_for('remote video on the callee\'s screen', lambda: remote_video_shown(w, b, 'remote-video'), 30)
    a.wait_for('remote video on the caller\'s screen', lambda: remote_video_shown(w, a, 'remote-video'), 30)
    first = {p.name: p.wait_for('statistics with frames', lambda p=p: (s := stats_of(p)) and s[2] and s) for p in (a, b)}
    a.wait('"Peer: Bobby" in the statistics', role_name='label', exact='Peer: Bobby')
    a.wait('"(id)" line in the statistics', role_name='label', exact=f'({b.id})')
    a.shot('call')
    b.shot('call')
    for p in (a, b):
        p.wait_for('statistics counts rising', lambda p=p: (s := stats_of(p)) and all(
            s[i] is not None and s[i] > first[p.name][i] for i in range(3)), 20)
    a.shot('call-statistics-later')

    # In-call chat both ways.
    b.button('Chat')
    b.send_ok('Can you hear me? \U0001F3A7')
    a.wait('chat button counting one unread', role_name='push button', exact='Chat (1)')
    a.shot('call-chat-unread')
    a.button('Chat (1)')
    a.wait_message('Can you hear me? \U0001F3A7', sender='Bobby')
    a.send_ok('Loud and clear')
    b.wait_message('Loud and clear', sender=a.id)
    a.wait('chat button back to "Chat"', role_name='push button', exact='Chat')
    a.shot('call-chat')
    b.shot('call-chat')

    # Mute and camera off.
    a.button('Mute')
    a.wait('mute button saying "Unmute"', role_name='push button', exact='Unmute')
    a.button('Camera off')
    a.wait('camera button saying "Camera on"', role_name='push button', exact='Camera on')
    a.wait_for('preview saying "Camera off"', lambda: a.plain_label('Camera off'))
    a.shot('muted-camera-off')
    a.button('Camera on')
    a.wait('camera button saying "Camera off"', role_name='push button', exact='Camera off')
    a.wait_for('preview showing the camera again', lambda: a.plain_label('Camera off') is None)
    a.button('Unmute')
    a.wait('mute button saying "Mute"', role_name='push button', exact='Mute')

    a.button('Hang up')
    a.wait_footer_message('Call ended.')
    b.wait_footer_message('The other side hung up.')
    a.shot('hung-up')
    b.shot('hung-up')


JOURNEYS = [first_start, lobby_chat, direct_chat, rename, call]
