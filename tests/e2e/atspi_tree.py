"""Reading and acting on a halvern window through AT-SPI, the way assistive technology does."""
import time

import pyatspi

POLL = 0.05


class StepFailed(AssertionError):
    """A journey step that did not reach its expected state in time."""


def walk(node, visible_only=True):
    """Depth-first walk; with visible_only, subtrees not showing are skipped. The rows of message
    lists are not entered (see Person.messages): they are many, and their texts are not controls.
    The sidebar's list of conversations is entered: its items are what a user picks from."""
    stack = [node]
    while stack:
        n = stack.pop()
        if n is None:
            continue
        try:
            if visible_only and n is not node and not n.getState().contains(pyatspi.STATE_SHOWING):
                continue
            count = n.childCount
        except Exception:
            continue
        yield n
        if n is not node and role(n) == 'list' and name(n) == 'Messages':
            continue
        children = []
        for i in range(count):
            try:
                children.append(n.getChildAtIndex(i))
            except Exception:
                pass
        stack.extend(reversed(children))


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return None


def name(node):
    try:
        return node.name or ''
    except Exception:
        return ''


def matches(node, role_name=None, exact=None, prefix=None, contains=None):
    if role_name is not None and role(node) != role_name:
        return False
    n = name(node)
    if exact is not None and n != exact:
        return False
    if prefix is not None and not n.startswith(prefix):
        return False
    if contains is not None and contains not in n:
        return False
    return True


def find_all(root, **criteria):
    return [n for n in walk(root) if matches(n, **criteria)]


def find(root, **criteria):
    for n in walk(root):
        if matches(n, **criteria):
            return n
    return None


def describe(criteria):
    return ', '.join(f'{k}={v!r}' for k, v in criteria.items())


def wait_until(predicate, timeout, what, poll=POLL):
    """Polls predicate until it returns a truthy value; fails naming what was awaited."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except StepFailed:
            raise
        except Exception:
            # A widget can go away between two calls over the bus.
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise StepFailed(f'timed out after {timeout:g} s waiting for {what}')
        time.sleep(poll)


def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ('press', 'click', 'activate'):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    if not names:
        raise StepFailed(f'{role(node)} {name(node)!r} offers no action')
    action.doAction(0)


def set_text(node, text):
    node.queryEditableText().setTextContents(text)


def text_of(node):
    t = node.queryText()
    return t.getText(0, -1)


def is_enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def extents(node):
    """Position and size of a widget in screen coordinates."""
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def halvern_apps():
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
        except Exception:
            continue
        if app is not None and name(app) == 'halvern':
            apps.append(app)
    return apps


def app_pid(app):
    try:
        return app.get_process_id()
    except Exception:
        return None


def dump(node, depth=0, out=None):
    out = [] if out is None else out
    out.append('  ' * depth + f'[{role(node)}] {name(node)!r}')
    try:
        for i in range(node.childCount):
            dump(node.getChildAtIndex(i), depth + 1, out)
    except Exception:
        pass
    return out
