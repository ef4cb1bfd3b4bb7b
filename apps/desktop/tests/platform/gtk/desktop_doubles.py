"""Test doubles on a private session bus: a StatusNotifierWatcher that records the items registering with
it, the freedesktop Settings portal serving org.freedesktop.appearance color-scheme, and a screen saver that
records its inhibitions. A control object lets the test switch the colour scheme and read what the doubles
saw. Run with Debian's /usr/bin/python3."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PORTAL = "org.freedesktop.portal.Desktop"
SETTINGS = "org.freedesktop.portal.Settings"
SCREENSAVER = "org.freedesktop.ScreenSaver"
CONTROL = "org.orvanta.TestDoubles"
PROPS = "org.freedesktop.DBus.Properties"
APPEARANCE = "org.freedesktop.appearance"
COLOR_SCHEME = "color-scheme"
PORTAL_VERSION = 2


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (its bus name is the caller) or its bus name.
        if service.startswith("/"):
            entry = (sender, service)
        else:
            entry = (service, "/StatusNotifierItem")
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry[0] + entry[1])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([a + b for a, b in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != (APPEARANCE, COLOR_SCHEME):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        # The portal's Read wraps the value in a second variant.
        return dbus.UInt32(self.scheme, variant_level=2)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if (namespace, key) != (APPEARANCE, COLOR_SCHEME):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {APPEARANCE: {COLOR_SCHEME: dbus.UInt32(self.scheme, variant_level=1)}}

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "version":
            return dbus.UInt32(PORTAL_VERSION)
        raise dbus.exceptions.DBusException("no such property")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(PORTAL_VERSION)}


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.cookies = 0
        self.calls = []

    @dbus.service.method(SCREENSAVER, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        self.cookies += 1
        self.calls.append(("Inhibit", self.cookies))
        return dbus.UInt32(self.cookies)

    @dbus.service.method(SCREENSAVER, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.calls.append(("UnInhibit", int(cookie)))


class Control(dbus.service.Object):
    def __init__(self, bus, watcher, portal, screensaver, claim_watcher=True):
        super().__init__(bus, "/control")
        self.bus = bus
        self.watcher = watcher
        self.portal = portal
        self.screensaver = screensaver
        # A real panel's tray may be the watcher instead.
        self.watcher_name = dbus.service.BusName(WATCHER, bus) if claim_watcher else None

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ReleaseWatcher(self):
        """A session without a StatusNotifierWatcher, until ClaimWatcher."""
        self.watcher_name = None
        self.bus.release_name(WATCHER)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ClaimWatcher(self):
        self.watcher_name = dbus.service.BusName(WATCHER, self.bus)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetColorScheme(self, scheme):
        self.portal.scheme = int(scheme)
        self.portal.SettingChanged(APPEARANCE, COLOR_SCHEME, dbus.UInt32(scheme, variant_level=1))

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(ss)")
    def Items(self):
        return dbus.Array(self.watcher.items, signature="(ss)")

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(su)")
    def ScreenSaverCalls(self):
        return dbus.Array(self.screensaver.calls, signature="(su)")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    portal = Portal(bus, int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    claim_watcher = not (len(sys.argv) > 2 and sys.argv[2] == "no-watcher")
    control = Control(bus, watcher, portal, ScreenSaver(bus), claim_watcher)
    names = [dbus.service.BusName(n, bus) for n in (PORTAL, SCREENSAVER, CONTROL)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names, control


if __name__ == "__main__":
    main()
