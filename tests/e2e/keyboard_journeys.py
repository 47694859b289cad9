"""A journey driven by the keyboard alone: every action is a key press sent to the client's display
(xdotool key / type); AT-SPI only reads what the screens show, which control has the focus and what
was announced to a screen reader."""
import os
import subprocess
import time

import pyatspi
from gi.repository import GLib

import atspi_tree as at


def keys(p, *names):
    """Presses keys in the window with the keyboard focus, as a person at the keyboard does."""
    env = dict(os.environ, DISPLAY=p.client.display.name)
    for name in names:
        subprocess.run(['xdotool', 'key', '--clearmodifiers', name], env=env, check=True, timeout=10)
        time.sleep(0.15)


def type_text(p, text):
    env = dict(os.environ, DISPLAY=p.client.display.name)
    subprocess.run(['xdotool', 'type', '--delay', '20', text], env=env, check=True, timeout=30)


def focused(p):
    """The control that has the keyboard focus, as a screen reader finds it: the innermost focused
    node (a list has the focus together with its current item)."""
    found = None
    for node in at.walk(p.app):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED) and at.role(node) not in ('frame', 'filler'):
                found = node
        except Exception:
            continue
    return found


def wait_focus(p, what, role_name, exact=None, prefix=None):
    def on_it():
        node = focused(p)
        return node is not None and at.matches(node, role_name=role_name, exact=exact, prefix=prefix) and node
    return p.wait_for(f'focus on {what}', on_it)


class Announcements:
    """Notifications that appear in any client: what a screen reader speaks unasked."""

    def __init__(self):
        self.heard = []
        self._listener = self._on_event
        pyatspi.Registry.registerEventListener(self._listener, 'object:state-changed:showing')

    def _on_event(self, event):
        try:
            if event.detail1 == 1 and at.role(event.source) == 'notification':
                self.heard.append(at.name(event.source))
        except Exception:
            pass

    def pump(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass

    def wait(self, p, text):
        def heard():
            self.pump()
            return text in self.heard
        return p.wait_for(f'announcement {text!r}', heard)

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._listener, 'object:state-changed:showing')


def keyboard_only(w):
    a, b = w.alice, w.bob
    if a.find(role_name='label', exact='Connection: disconnected') is not None:
        # Signed in elsewhere by the journey before: a restart signs in again.
        w.quit(a)
        w.start(a)
        a.wait_signed_in()
    heard = Announcements()
    try:
        for p in (a, b):
            p.focus_window()
            keys(p, 'Escape')

        # Find Bob with Ctrl+K, walk down to his row and open it.
        keys(a, 'ctrl+k')
        wait_focus(a, 'the search field', 'text', exact='Search')
        type_text(a, b.id)
        keys(a, 'Down')
        row = wait_focus(a, 'a sidebar row', 'list item')
        if not at.name(row).startswith(a.peer_title + ', '):
            keys(a, 'Down')
            wait_focus(a, f'the row of {a.peer_title}', 'list item', prefix=a.peer_title + ', ')
        a.shot('focus-ring-on-row')
        keys(a, 'Return')
        wait_focus(a, 'the message field', 'text', exact='Message')
        a.wait_for('the conversation open', lambda: a.header_labels() and a.header_labels()[0] == a.peer_title)

        # Send a message; Bob, reading the same conversation, hears it.
        keys(b, 'ctrl+k')
        type_text(b, a.id)
        keys(b, 'Down')
        wait_focus(b, 'a sidebar row', 'list item')
        if not at.name(focused(b)).startswith(b.peer_title + ', '):
            keys(b, 'Down')
        keys(b, 'Return')
        wait_focus(b, 'the message field', 'text', exact='Message')
        text = 'Typed and sent by keys alone'
        type_text(a, text)
        keys(a, 'Return')
        a.wait_message(text, sender='You')
        b.wait_message(text, sender=b.peer_title)
        heard.wait(b, f'{b.peer_title}: {text}')

        # Rename him: back over the message list to the header's Rename, the dialog holds the keys.
        keys(a, 'shift+Tab', 'shift+Tab')
        wait_focus(a, 'the Rename button', 'push button', exact='Rename')
        keys(a, 'space')
        wait_focus(a, 'the alias field', 'text', exact='Alias')
        keys(a, 'ctrl+a')
        type_text(a, 'Bob by keys')
        a.shot('focus-in-rename-dialog')
        keys(a, 'Tab', 'Tab', 'Tab')
        wait_focus(a, 'the alias field again (Tab stays in the dialog)', 'text', exact='Alias')
        keys(a, 'shift+Tab')
        wait_focus(a, 'Save', 'push button', exact='Save')
        keys(a, 'Return')
        a.wait_for('the new alias in the header', lambda: a.header_labels() and a.header_labels()[0] == 'Bob by keys')
        wait_focus(a, 'the Rename button again', 'push button', exact='Rename')
        a.peer_title = w.alias_of_bob = 'Bob by keys'

        # Call him; he hears the ring, accepts with Enter; Alice hangs up with Ctrl+Shift+H.
        keys(a, 'shift+Tab')
        wait_focus(a, 'the Call button', 'push button', exact='Call')
        keys(a, 'space')
        b.wait('incoming-call screen', role_name='label', exact='Incoming call from ' + a.id)
        heard.wait(b, 'Incoming call from ' + a.id)
        wait_focus(b, 'Accept', 'push button', exact='Accept')
        b.shot('focus-ring-on-accept')
        keys(b, 'Return')
        for p in (a, b):
            p.wait('call screen', role_name='label', prefix='Inbound video bytes: ', timeout=20)
            wait_focus(p, 'Hang up', 'push button', exact='Hang up')
        keys(a, 'ctrl+shift+h')
        a.wait_footer_message('Call ended.')
        b.wait_footer_message('The other side hung up.')
        heard.wait(b, 'The other side hung up.')
        for p in (a, b):
            wait_focus(p, 'the message field after the call', 'text', exact='Message')

        # Bob calls back the same way; Alice accepts with Space and hangs up.
        keys(b, 'shift+Tab', 'shift+Tab', 'shift+Tab')
        wait_focus(b, 'the Call button', 'push button', exact='Call')
        keys(b, 'space')
        wait_focus(a, 'Accept', 'push button', exact='Accept')
        keys(a, 'space')
        a.wait('call screen', role_name='label', prefix='Inbound video bytes: ', timeout=20)
        keys(a, 'ctrl+shift+h')
        a.wait_footer_message('Call ended.')
        b.wait_footer_message('The other side hung up.')
    finally:
        heard.close()


JOURNEYS = [keyboard_only]
