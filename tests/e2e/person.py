"""One user at one halvern window: what they read and press, each step on a screenshot."""
import os
import re
import subprocess

import Xlib.X
import Xlib.display

import atspi_tree as at

TIMEOUT = 20


class Person:
    def __init__(self, client, recorder):
        self.client = client
        self.recorder = recorder
        self.name = client.label
        self.id = None
        self.peer_title = None  # how this person's sidebar names the other of the pair

    # --- reading -------------------------------------------------------------------------
    @property
    def app(self):
        if self.client.app is None:
            raise at.StepFailed(f'{self.name}: no window')
        return self.client.app

    def find(self, **criteria):
        return at.find(self.app, **criteria)

    def wait(self, what, timeout=TIMEOUT, **criteria):
        return self.wait_for(f'{what} ({at.describe(criteria)})', lambda: at.find(self.app, **criteria), timeout)

    def wait_for(self, what, predicate, timeout=TIMEOUT):
        def alive_and(predicate):
            proc = self.client.proc
            if proc is not None and proc.poll() is not None:
                raise at.StepFailed(f'{self.name}: halvern exited with {proc.returncode} while waiting for {what}')
            return predicate()
        return at.wait_until(lambda: alive_and(predicate), timeout, f'{self.name}: {what}')

    def plain_label(self, text):
        """A label of its own, not the text inside a button."""
        for node in at.find_all(self.app, role_name='label', exact=text):
            if at.role(node.parent) != 'push button':
                return node
        return None

    def label(self, prefix):
        node = self.find(role_name='label', prefix=prefix)
        return at.name(node) if node else None

    def wait_footer_message(self, text, timeout=TIMEOUT):
        return self.wait(f'footer message {text!r}', timeout, role_name='label', exact=text)

    def wait_connection(self, status, timeout=TIMEOUT):
        return self.wait(f'"Connection: {status}"', timeout, role_name='label', exact='Connection: ' + status)

    def wait_signed_in(self, timeout=TIMEOUT):
        self.wait_connection('connected', timeout)
        node = self.wait('own identifier in the footer', timeout, role_name='label', prefix='Your ID: ')
        text = at.wait_until(lambda: '(connecting' not in at.name(node) and at.name(node), timeout,
                             f'{self.name}: identifier issued')
        self.id = text.split(': ', 1)[1]
        if not re.fullmatch(r'[A-Z0-9]{6}', self.id):
            raise at.StepFailed(f'{self.name}: footer shows {text!r}, not a six-character identifier')
        return self.id

    def row(self, title, timeout=TIMEOUT):
        """The sidebar row whose title (display name) is title."""
        return self.wait(f'sidebar row {title!r}', timeout, role_name='list item', prefix=title + ', ')

    def row_parts(self, title):
        """The spoken parts of a sidebar row: title, presence, preview, time, unread."""
        node = self.find(role_name='list item', prefix=title + ', ')
        if node is None and title == 'Lobby':
            node = self.find(role_name='list item', exact='Lobby')
        return at.name(node).split(', ') if node else None

    def unread_of(self, title):
        parts = self.row_parts(title) or []
        for part in parts:
            if part.endswith(' unread'):
                return int(part.split()[0])
        return 0

    def messages(self):
        """(sender, text, time, mark) of every message of the open conversation."""
        lists = [n for n in at.walk(self.app) if at.matches(n, role_name='list', exact='Messages')]
        rows = []
        for lst in lists:
            for i in range(lst.childCount):
                item = lst.getChildAtIndex(i)
                parts = [at.name(item.getChildAtIndex(j)) for j in range(item.childCount)]
                rows.append(tuple(parts) + (None,) * (4 - len(parts)))
        return rows

    def wait_message(self, text, sender=None, mark=None, timeout=TIMEOUT):
        def present():
            for row in self.messages():
                if row[1] == text and (sender is None or row[0] == sender) and (mark is None or row[3] == mark):
                    return row
            return None
        what = f'message {text[:40]!r}' + (f' from {sender!r}' if sender else '') + (f' marked {mark!r}' if mark else '')
        return self.wait_for(what, present, timeout)

    def mark_of(self, text):
        for row in self.messages():
            if row[1] == text:
                return row[3]
        return None

    def _header_labels(self):
        call = self.find(role_name='push button', exact='Call')
        if call is None:
            return None
        header = call.parent.parent
        return [at.name(n) for n in at.walk(header) if at.role(n) == 'label' and at.name(n)]

    def header_labels(self):
        return self._header_labels() or []

    def shot(self, step):
        return self.recorder.shot(self, step)

    # --- acting ---------------------------------------------------------------------------
    def press(self, what, timeout=TIMEOUT, **criteria):
        node = self.wait(what, timeout, **criteria)
        if not at.is_enabled(node):
            node = self.wait_for(f'{what} enabled', lambda: at.is_enabled(node) and node, timeout)
        at.press(node)
        return node

    def button(self, label, timeout=TIMEOUT):
        return self.press(f'button {label!r}', timeout, role_name='push button', exact=label)

    def type_into(self, field, text, timeout=TIMEOUT):
        node = self.wait(f'field {field!r}', timeout, role_name='text', exact=field)
        at.set_text(node, text)
        at.wait_until(lambda: at.text_of(node) == text, 5, f'{self.name}: {field!r} holds the typed text')
        return node

    def field_text(self, field):
        node = self.wait(f'field {field!r}', TIMEOUT, role_name='text', exact=field)
        return at.text_of(node)

    def open(self, title):
        at.press(self.row(title))
        if title == 'Lobby':
            self.wait('the lobby open', role_name='label', exact='Lobby')
        else:
            self.wait_for(f'conversation with {title!r} open',
                          lambda: self._header_labels() and self._header_labels()[0] == title)

    def open_lobby(self):
        node = self.wait('lobby row', role_name='list item', prefix='Lobby')
        at.press(node)
        self.wait_for('the lobby open', lambda: self.find(role_name='push button', exact='Call') is None
                      and self.find(role_name='label', contains=' online') is not None)

    def send(self, text):
        """Types and sends; returns the field's text after the send (empty when taken)."""
        self.type_into('Message', text)
        self.button('Send')
        return self.field_text('Message')

    def send_ok(self, text):
        self.type_into('Message', text)
        self.button('Send')
        self.wait_for('the message field emptied by the send', lambda: self.field_text('Message') == '')

    def focus_window(self):
        """Gives the window the keyboard focus, as clicking into it would; there is no window manager."""
        subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--name', '^halvern$', 'windowfocus',
                        '--sync'], env=dict(os.environ, DISPLAY=self.client.display.name),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)
        self.wait_for('window active', lambda: self.app.getChildAtIndex(0).getState().contains(at.pyatspi.STATE_ACTIVE))

    def unfocus_window(self):
        """Takes the keyboard focus away from the window, as switching to another program would."""
        x = Xlib.display.Display(self.client.display.name)
        try:
            x.set_input_focus(Xlib.X.NONE, Xlib.X.RevertToNone, Xlib.X.CurrentTime)
            x.sync()
        finally:
            x.close()
        self.wait_for('window inactive',
                      lambda: not self.app.getChildAtIndex(0).getState().contains(at.pyatspi.STATE_ACTIVE))
