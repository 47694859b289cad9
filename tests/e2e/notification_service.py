"""A desktop notification service for the journeys, on the session bus.

It takes org.freedesktop.Notifications, answers as a desktop's service does,
and writes every Notify and CloseNotification to a JSON-lines file. The
journeys make it send ActionInvoked, as a click on a button would, through
the extra method net.halvern.E2e.NotificationControl.Invoke(id, action).

Usage: notification_service.py RECORD_FILE
"""
import json
import sys

from gi.repository import Gio, GLib

PATH = '/org/freedesktop/Notifications'
INTERFACE = 'org.freedesktop.Notifications'
XML = '''<node>
<interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
    <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface>
<interface name="net.halvern.E2e.NotificationControl">
  <method name="Invoke"><arg type="u"/><arg type="s"/></method>
</interface>
</node>'''


class Service:
    def __init__(self, record):
        self.record = open(record, 'a', buffering=1)
        self.last_id = 0
        self.connection = None

    def write(self, **event):
        self.record.write(json.dumps(event) + '\n')

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == 'GetCapabilities':
            invocation.return_value(GLib.Variant('(as)', (['body', 'body-markup', 'actions'],)))
        elif method == 'GetServerInformation':
            invocation.return_value(GLib.Variant('(ssss)', ('halvern-e2e', 'halvern', '1', '1.2')))
        elif method == 'Notify':
            app, replaces, _icon, summary, body, actions, _hints, timeout = args
            if replaces:
                nid = replaces
            else:
                self.last_id += 1
                nid = self.last_id
            self.write(event='notify', id=nid, replaces=replaces, app=app, sender=sender, summary=summary,
                       body=body, actions=actions, timeout=timeout)
            invocation.return_value(GLib.Variant('(u)', (nid,)))
        elif method == 'CloseNotification':
            self.write(event='close', id=args[0])
            connection.emit_signal(None, PATH, INTERFACE, 'NotificationClosed', GLib.Variant('(uu)', (args[0], 3)))
            invocation.return_value(None)
        elif method == 'Invoke':
            nid, action = args
            self.write(event='invoke', id=nid, action=action)
            connection.emit_signal(None, PATH, INTERFACE, 'ActionInvoked', GLib.Variant('(us)', (nid, action)))
            invocation.return_value(None)


def main():
    service = Service(sys.argv[1])
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def acquired(connection, _name):
        service.write(event='ready')

    def lost(_connection, _name):
        loop.quit()

    def bus_acquired(connection, _name):
        for interface in node.interfaces:
            connection.register_object(PATH, interface, service.on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, INTERFACE, Gio.BusNameOwnerFlags.NONE, bus_acquired, acquired, lost)
    loop.run()


if __name__ == '__main__':
    main()
