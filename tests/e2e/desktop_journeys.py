"""Journeys about living on the desktop: notifications while the window is elsewhere."""
from journeys import expect


# 10 -----------------------------------------------------------------------------------------
def notified_call(w):
    a, b = w.alice, w.bob
    notes = w.session.notifications
    # The journey before left Alice signed out by her twin: she starts again.
    w.quit(a)
    w.start(a)
    a.wait_signed_in()
    b.unfocus_window()

    # A direct message to the window in the background: its text, never markup.
    # Earlier journeys may have notified too: only what comes from here on counts.
    seen = len(notes.events())
    a.open(a.peer_title)
    a.send_ok('<b>Are you there?</b> & more')
    message = notes.wait('bob: message notification',
                         lambda e: e['event'] == 'notify' and e['summary'] == b.peer_title, since=seen)
    expect(message['body'] == '&lt;b&gt;Are you there?&lt;/b&gt; &amp; more',
           f'bob: message notification body {message["body"]!r}')

    # The call rings in the background; the notification answers it.
    a.open(a.peer_title)
    a.button('Call')
    ring = notes.wait('bob: call notification',
                      lambda e: e['event'] == 'notify' and e['summary'] == 'Incoming call from ' + a.id, since=seen)
    expect(ring['actions'][2:] == ['accept', 'Accept', 'reject', 'Reject'], f'bob: call actions {ring["actions"]}')
    b.wait('incoming-call screen', role_name='label', exact='Incoming call from ' + a.id)
    b.shot('incoming-notified')
    notes.invoke(ring['id'], 'accept')
    for p in (a, b):
        p.wait('the call connected', role_name='label', exact='Connection: connected', timeout=30)
    notes.wait('bob: call notification closed', lambda e: e['event'] == 'close' and e['id'] == ring['id'])
    b.shot('accepted-from-notification')
    a.button('Hang up')
    a.wait_footer_message('Call ended.')
    b.wait_footer_message('The other side hung up.')
    for p in (a, b):
        p.focus_window()


JOURNEYS = [notified_call]
