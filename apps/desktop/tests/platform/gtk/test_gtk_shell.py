#!/usr/bin/python3
"""The desktop shell end to end: the built agent under Xvfb on private session and system buses
(desktop_session.py), next to a StatusNotifierWatcher double, a Settings portal double and logind. What a
panel would see (the item, its properties, its dbusmenu), what a user does (menu clicks, closing the window,
typing into the page, signals), dark mode, a web process that dies, GTK and WebKit mapped only once the window
opens, an agent without its window module, and the fallbacks.

Usage: test_gtk_shell.py AGENT_BINARY TEST_AGENT_BINARY SCREENSHOT_DIR
TEST_AGENT_BINARY is the agent built with the one test hook (the window's release delay from the environment).
WebKitGTK's sandbox and compositing are switched off for the agents started here (Xvfb, root in CI): only
in this test's environment."""
import os
import re
import shutil
import socket
import threading
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
from Xlib import X, display as xdisplay, protocol

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from desktop_session import (CONTROL_NAME, DARK, LIGHT, START_TIMEOUT, Agent, Desktop, children,
                             process_name, visible_windows, wait_until)

AGENT = ""
TEST_AGENT = ""
SCREENSHOTS = ""

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

STEP_TIMEOUT = 10.0  # one user-visible step
ICON_DEADLINE = 1.0  # the glyph follows the system within a second
PAGE_SETTLE = 1.5  # the page repaints for a new colour scheme
EXIT_TIMEOUT = 10.0
FIELD_TEXT = "45"
FIELD_NAME = "Custom keep-awake amount"
GLYPH_SIZE = 44
ATSPI_CALL_TIMEOUT_MS = 3000  # one accessibility call; a process that went away must not stall the walk
DARK_PAGE_MAX_LEVEL = 60  # the page's dark background is #0b1020
LIGHT_PAGE_MIN_LEVEL = 200  # its light background is #f3f5f9
# Seconds shown: the label counts down from 30:00 a second at a time.
COUNTDOWN = re.compile(r"^(30:00|29:[0-5][0-9])$")
WEB_PROCESS = "WebKitWebProces"  # /proc comm is cut at 15 characters
WINDOW_MODULE = "orvanta-settings-window.so"
# What the settings window module brings; the agent maps none of it before the window first opens.
TOOLKIT = re.compile(r"/(libgtk-3|libgdk-3|libwebkit2gtk-4\.1|libjavascriptcoregtk-4\.1)\.so[^/]*$")
# What the window's web view runs beside the agent: WebKit's processes, and bubblewrap's with the sandbox.
WEBKIT_PROCESSES = ("WebKitWebProces", "WebKitNetworkPr", "bwrap", "xdg-dbus-proxy")
RELEASE_MS = 1000  # the test build's release delay of a hidden window
HANDED_OVER = "startup: another agent runs in this session; it shows its settings window"

SEPARATOR = None
# The tray model of an unpaired agent without a backend, top to bottom: (text, enabled) or a separator.
EXPECTED_MENU = [
    ("Not configured — see README", False),
    ("Remote Commands: Enabled", False),
    ("Keep Awake: off", False),
    ("Pending: none", False),
    SEPARATOR,
    ("Keep Awake for 30 min", True),
    ("Keep Awake for 1h", True),
    ("Keep Awake for 2h", True),
    ("Keep Awake (Custom)…", True),
    ("Stop Keep Awake", False),
    SEPARATOR,
    ("Lock Now", True),
    ("Sleep Now", True),
    ("Lock + Sleep", True),
    ("Play / Pause", True),
    SEPARATOR,
    ("Cancel Pending Action", False),
    ("Disable Remote Commands", True),
    ("Open Dashboard", True),
    SEPARATOR,
    ("Settings…", True),
    ("Diagnostics", True),
    ("Check for Updates…", True),
    SEPARATOR,
    ("Quit Orvanta", True),
]
KEEP_AWAKE_LINE, STOP_KEEP_AWAKE = 2, 9  # their places in EXPECTED_MENU


def close_window(x, window_id):
    """What a window manager's close button does: WM_DELETE_WINDOW to the client, on the X connection x."""
    window = x.create_resource_object("window", window_id)
    protocols = x.intern_atom("WM_PROTOCOLS")
    delete = x.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    x.sync()


def screenshot(desktop, window_id, name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    path = os.path.join(SCREENSHOTS, name)
    subprocess.run(["import", "-window", str(window_id), path], env=desktop.env(), check=True,
                   capture_output=True)
    return path


def pixels(path, crop=None):
    """(r, g, b, a) of every pixel of an image, 8 bits each, as ImageMagick reads it."""
    args = ["convert", path] + (["-crop", crop] if crop else []) + ["-depth", "8", "-alpha", "on", "txt:-"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    result = []
    for line in out.splitlines()[1:]:
        values = line[line.index("(") + 1:line.index(")")].split(",")
        result.append(tuple(int(float(v)) for v in values[:4]))
    return result


def pixel_level(path, x, y):
    """The mean of the red, green and blue of one pixel."""
    r, g, b, _ = pixels(path, f"1x1+{x}+{y}")[0]
    return (r + g + b) / 3


def pixmap(props):
    """The item's IconPixmap as (width, height, [(r, g, b, a), ...])."""
    width, height, data = props["IconPixmap"][0]
    data = bytes(data)
    return int(width), int(height), [(data[i + 1], data[i + 2], data[i + 3], data[i]) for i in range(0, len(data), 4)]


def glyph_shade(rgba):
    """Mean brightness of the glyph's opaque grey pixels: white for a dark panel, black for a light one."""
    opaque = [(r + g + b) / 3 for r, g, b, a in rgba if a == 255 and r == g == b]
    assert opaque
    return sum(opaque) / len(opaque)


class Tray:
    """The agent's item as a panel sees it."""

    def __init__(self, desktop, agent):
        self.desktop = desktop
        items = wait_until(lambda: [i for i in desktop.control.Items(dbus_interface=CONTROL_NAME)
                                    if self.owner_pid(i[0]) == agent.proc.pid],
                           START_TIMEOUT, "the agent's StatusNotifierItem to register")
        assert len(items) == 1, items
        self.name, self.path = str(items[0][0]), str(items[0][1])
        self.item = desktop.bus.get_object(self.name, self.path)

    def owner_pid(self, name):
        try:
            return int(self.desktop.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                                      (name,)))
        except dbus.DBusException:
            return None

    def props(self):
        return self.item.GetAll(ITEM_INTERFACE, dbus_interface=PROPS)

    def menu(self):
        return self.desktop.bus.get_object(self.name, str(self.props()["Menu"]))

    def layout(self):
        """The menu's top level as [(dbusmenu id, text, enabled) or SEPARATOR]."""
        _, (_, _, entries) = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                                     dbus_interface=MENU_INTERFACE)
        shown = []
        for entry in entries:
            item_id, props, _ = entry
            if not props.get("visible", True):
                continue
            if props.get("type", "standard") == "separator":
                shown.append(SEPARATOR)
            else:
                shown.append((int(item_id), str(props.get("label", "")), bool(props.get("enabled", True))))
        return shown

    def texts(self):
        return [None if e is SEPARATOR else (e[1], e[2]) for e in self.layout()]

    def click(self, text):
        """What a panel sends for a click on the item with this text, enabled or not."""
        ids = [e[0] for e in self.layout() if e is not SEPARATOR and e[1] == text]
        assert len(ids) == 1, f"menu item {text!r}: {self.layout()}"
        self.menu().Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface=MENU_INTERFACE)


def find_field(pid, name):
    """The page's text field with this accessible name, in the agent's accessibility tree."""
    import pyatspi  # after the test's session bus is in the environment: it finds the accessibility bus there
    from gi.repository import Atspi

    Atspi.set_timeout(ATSPI_CALL_TIMEOUT_MS, ATSPI_CALL_TIMEOUT_MS)
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        # Objects of a page that went away answer with errors: they are not the field.
        try:
            if app is None or app.get_process_id() != pid:
                continue
            found = pyatspi.findDescendant(app, lambda a: a is not None and a.name == name
                                           and a.getRole() == pyatspi.ROLE_ENTRY)
        except Exception:
            continue
        if found is not None:
            return found
    return None


def webkit_processes(pid):
    return [kid for kid in children(pid) if process_name(kid) in WEBKIT_PROCESSES]


def logind_calls(desktop, path):
    """The methods logind's mock was called with on this object, in order."""
    mock = dbus.Interface(desktop.system.get_object("org.freedesktop.login1", path), "org.freedesktop.DBus.Mock")
    return [str(call[1]) for call in mock.GetCalls()]


class RecordingProxy:
    """An HTTP proxy on loopback that answers nothing and records what reaches it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.server.settimeout(0.2)
        self.address = "http://127.0.0.1:%d" % self.server.getsockname()[1]
        self.received = []
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(1.0)
                try:
                    self.received.append(conn.recv(65536).decode("latin-1"))
                except OSError:
                    self.received.append("")

    def close(self):
        self.stopping = True
        self.thread.join(timeout=EXIT_TIMEOUT)
        self.server.close()


class OwnSession:
    """A desktop of its own (Xvfb, buses, doubles), for an agent that must be its session's only one."""

    def __init__(self, root, name, scheme=LIGHT, watcher=True):
        self.desktop = Desktop(os.path.join(root, name), scheme=scheme, watcher=watcher)
        self.agents = []

    def agent(self, binary, name, **kwargs):
        agent = Agent(self.desktop, binary, name, **kwargs)
        self.agents.append(agent)
        return agent

    def close(self):
        codes = [agent.stop() for agent in self.agents]
        self.desktop.close()
        return codes


def page_shown(desktop, pid):
    """Whether the agent's page shows its text field, asked of that desktop's accessibility bus by a process of
    its own (this one's accessibility registry stays bound to the first session it met)."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = ("import sys; sys.path.insert(0, sys.argv[1]); sys.dont_write_bytecode = True\n"
              "from test_gtk_shell import find_field\n"
              "print('shown' if find_field(int(sys.argv[2]), sys.argv[3]) else 'not yet')")
    out = subprocess.run(["/usr/bin/python3", "-c", script, here, str(pid), FIELD_NAME], env=desktop.env(),
                         capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout
    return out.strip() == "shown"


def toolkit_libraries(pid):
    """The GTK and WebKit libraries mapped into a process, by name."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({m.group(1) for line in f if (m := TOOLKIT.search(line.strip()))})


def field_text(field):
    text = field.queryText()
    return text.getText(0, text.characterCount)


class DesktopShellTest(unittest.TestCase):
    """One agent, unpaired and without a backend, through what a user and a panel do; the cases run in
    order on it. Other agents come and go for the fallbacks."""

    root = desktop = x = agent = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="orvanta-gtk-")
        try:
            cls.desktop = Desktop(cls.root, scheme=LIGHT)
            os.environ["DISPLAY"] = cls.desktop.display
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.desktop.bus_address
            # One X connection for the whole run: events sent on a connection closed at once may never arrive.
            cls.x = xdisplay.Display(cls.desktop.display)
            cls.agent = Agent(cls.desktop, AGENT, "main", prefs={"keep_awake_show_seconds": True})
            cls.tray = Tray(cls.desktop, cls.agent)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.agent:
            cls.agent.stop()
        if cls.x:
            cls.x.close()
        if cls.desktop:
            cls.desktop.close()
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)
        cls.root = cls.desktop = cls.x = cls.agent = None

    def window(self):
        return wait_until(lambda: visible_windows(self.desktop, self.agent.proc.pid), STEP_TIMEOUT,
                          "the settings window to map")[0]

    def wait_hidden(self):
        wait_until(lambda: not visible_windows(self.desktop, self.agent.proc.pid), STEP_TIMEOUT,
                   "the settings window to unmap")

    def label(self):
        return str(self.tray.props()["XAyatanaLabel"])

    def screensaver_calls(self):
        return [str(c[0]) for c in self.desktop.control.ScreenSaverCalls(dbus_interface=CONTROL_NAME)]

    def test_01_item_properties(self):
        props = self.tray.props()
        self.assertEqual(props["Id"], "com.orvanta.desktop")
        self.assertEqual(props["Category"], "ApplicationStatus")
        self.assertEqual(props["Status"], "Active")
        # The tooltip of the unpaired state, as the item's title.
        self.assertEqual(props["Title"], "Orvanta")
        # The title beside the icon: no countdown, and logind can do everything, so no red circle.
        self.assertEqual(props["XAyatanaLabel"], "")
        # A symbolic icon the panel recolours, and the same picture as pixels for hosts that cannot read it.
        self.assertTrue(props["IconName"].endswith("-symbolic"), props["IconName"])
        icon = os.path.join(props["IconThemePath"], props["IconName"] + ".svg")
        self.assertTrue(os.path.isfile(icon), icon)
        with open(icon) as f:
            self.assertIn('viewBox="0 0 44 44"', f.read())
        width, height, rgba = pixmap(props)
        self.assertEqual((width, height, len(rgba)), (GLYPH_SIZE, GLYPH_SIZE, GLYPH_SIZE * GLYPH_SIZE))
        self.assertTrue(props["IconThemePath"].startswith(self.agent.runtime))
        self.assertEqual(os.stat(props["IconThemePath"]).st_mode & 0o777, 0o700)

    def test_02_menu_matches_tray_model(self):
        wait_until(lambda: self.tray.texts() == EXPECTED_MENU, STEP_TIMEOUT, "the menu of the tray model")

    def test_03_menu_follows_the_model(self):
        self.tray.click("Disable Remote Commands")
        off = list(EXPECTED_MENU)
        off[1] = ("Remote Commands: Disabled", False)
        off[11], off[12], off[13] = ("Lock Now", False), ("Sleep Now", False), ("Lock + Sleep", False)
        off[17] = ("Enable Remote Commands", True)
        wait_until(lambda: self.tray.texts() == off, STEP_TIMEOUT, "the menu with remote commands off")
        self.tray.click("Enable Remote Commands")
        wait_until(lambda: self.tray.texts() == EXPECTED_MENU, STEP_TIMEOUT, "the menu with remote commands on")

    def test_04_keep_awake_counts_down_in_the_label(self):
        self.tray.click("Keep Awake for 30 min")
        first = wait_until(lambda: COUNTDOWN.match(self.label()) and self.label(), STEP_TIMEOUT,
                           "a countdown as the indicator's label")
        # It counts: a later tick shows a different time.
        wait_until(lambda: COUNTDOWN.match(self.label()) and self.label() != first, STEP_TIMEOUT,
                   f"the countdown to move on from {first}")
        texts = self.tray.texts()
        self.assertRegex(texts[KEEP_AWAKE_LINE][0], r"^Keep Awake: (30:00|29:[0-5][0-9]) remaining$")
        self.assertEqual(texts[STOP_KEEP_AWAKE], ("Stop Keep Awake", True))
        self.assertIn("block", [i[3] for i in self.desktop.inhibitors() if i[1] == "Orvanta"])

        self.tray.click("Stop Keep Awake")
        wait_until(lambda: self.label() == "", STEP_TIMEOUT, "the label without a countdown")
        wait_until(lambda: self.tray.texts() == EXPECTED_MENU, STEP_TIMEOUT, "the menu without a session")
        wait_until(lambda: not [i for i in self.desktop.inhibitors() if i[1] == "Orvanta"], STEP_TIMEOUT,
                   "logind's inhibitor released")

    def test_05_settings_item_maps_the_window(self):
        # Unpaired, the agent opened its window by itself; closing hides it.
        close_window(self.x, self.window())
        self.wait_hidden()
        self.tray.click("Settings…")
        self.window()

    def test_06_page_keeps_its_state(self):
        window = self.window()
        pid = self.agent.proc.pid
        field = wait_until(lambda: find_field(pid, FIELD_NAME), START_TIMEOUT, "the page's text field")
        field.queryComponent().grabFocus()
        subprocess.run(["xdotool", "type", "--delay", "50", FIELD_TEXT], env=self.desktop.env(), check=True)
        wait_until(lambda: field_text(field) == FIELD_TEXT, STEP_TIMEOUT, "the typed text in the field")
        close_window(self.x, window)
        self.wait_hidden()
        # SIGUSR1 does what "Settings…" does.
        self.agent.proc.send_signal(signal.SIGUSR1)
        self.window()
        again = wait_until(lambda: find_field(pid, FIELD_NAME), STEP_TIMEOUT, "the page's text field again")
        self.assertEqual(field_text(again), FIELD_TEXT)

    def test_07_dark_mode(self):
        window = self.window()
        light_icon = self.tray.props()["IconName"]
        self.assertLess(glyph_shade(pixmap(self.tray.props())[2]), 64, "a black glyph on a light panel")
        shot = screenshot(self.desktop, window, "settings-light.png")
        self.assertGreater(pixel_level(shot, 2, 2), LIGHT_PAGE_MIN_LEVEL)

        started = time.monotonic()
        self.desktop.control.SetColorScheme(dbus.UInt32(DARK), dbus_interface=CONTROL_NAME)
        dark_icon = wait_until(lambda: (n := self.tray.props()["IconName"]) != light_icon and n, ICON_DEADLINE,
                               "the tray glyph to follow the dark scheme")
        print(f"\nicon followed the dark scheme in {time.monotonic() - started:.2f}s", file=sys.stderr)
        self.assertGreater(glyph_shade(pixmap(self.tray.props())[2]), 192, "a white glyph on a dark panel")
        with open(os.path.join(self.tray.props()["IconThemePath"], dark_icon + ".svg")) as f:
            self.assertIn('fill="#ffffff"', f.read())
        time.sleep(PAGE_SETTLE)
        shot = screenshot(self.desktop, window, "settings-dark.png")
        self.assertLess(pixel_level(shot, 2, 2), DARK_PAGE_MAX_LEVEL)

        self.desktop.control.SetColorScheme(dbus.UInt32(LIGHT), dbus_interface=CONTROL_NAME)
        wait_until(lambda: self.tray.props()["IconName"] == light_icon, ICON_DEADLINE + STEP_TIMEOUT,
                   "the tray glyph back to light")

    def test_08_a_page_whose_web_process_died_loads_again(self):
        self.window()
        pid = self.agent.proc.pid
        web = [kid for kid in children(pid) if process_name(kid) == WEB_PROCESS]
        self.assertEqual(len(web), 1, [process_name(kid) for kid in children(pid)])
        os.kill(web[0], signal.SIGKILL)
        wait_until(lambda: any(l.startswith("settings: the page's web process ended") for l in self.agent.lines()),
                   STEP_TIMEOUT, "the agent to notice")
        # A fresh document: the field is back, empty.
        fresh = wait_until(lambda: (f := find_field(pid, FIELD_NAME)) and field_text(f) == "" and f, START_TIMEOUT,
                           "the page loaded again")
        self.assertIsNotNone(fresh)
        self.assertTrue(visible_windows(self.desktop, pid))

    def test_09_an_event_on_a_disabled_item_does_nothing(self):
        calls_before = logind_calls(self.desktop, "/org/freedesktop/login1")
        self.tray.click("Disable Remote Commands")
        wait_until(lambda: self.tray.texts()[12] == ("Sleep Now", False), STEP_TIMEOUT, "Sleep Now disabled")
        self.tray.click("Sleep Now")
        self.tray.click("Lock + Sleep")
        # Events run in order: once the next click shows, the two before it have been handled.
        self.tray.click("Enable Remote Commands")
        wait_until(lambda: self.tray.texts() == EXPECTED_MENU, STEP_TIMEOUT, "the menu with remote commands on")
        # The same item enabled does reach logind, so its absence above is no accident of the route.
        self.tray.click("Sleep Now")
        wait_until(lambda: "Suspend" in logind_calls(self.desktop, "/org/freedesktop/login1")[len(calls_before):],
                   STEP_TIMEOUT, "the enabled Sleep Now to suspend")
        calls = logind_calls(self.desktop, "/org/freedesktop/login1")[len(calls_before):]
        self.assertEqual(calls.count("Suspend"), 1, calls)
        self.assertNotIn("Lock", logind_calls(self.desktop, "/org/freedesktop/login1/session/c1"))

    def test_09b_a_second_launch_shows_the_first_agents_window(self):
        # Through the session bus (the desktop shell) and through the session lock alone (no bus: headless).
        for bus in (True, False):
            with self.subTest(bus=bus):
                close_window(self.x, self.window())
                self.wait_hidden()
                second = Agent(self.desktop, AGENT, "main", bus=bus, log="second.log")
                try:
                    self.assertEqual(second.proc.wait(timeout=EXIT_TIMEOUT), 0, second.lines())
                finally:
                    second.stop()
                self.assertIn(HANDED_OVER, second.lines())
                self.window()
                self.assertIsNone(self.agent.proc.poll())
                # One agent: the second neither registered an item nor said a word to the backend's side.
                self.assertEqual([i for i in self.desktop.control.Items(dbus_interface=CONTROL_NAME)
                                  if self.tray.owner_pid(i[0]) == second.proc.pid], [])
                self.assertFalse([l for l in second.lines() if l.startswith(("pairing: ", "event log: "))],
                                 second.lines())

    def test_10_fallbacks_to_headless(self):
        for display, bus, reason in ((False, True, "no display"), (True, False, "no session bus")):
            # Paired, so the headless shell opens no browser at start.
            other = Agent(self.desktop, AGENT, "headless-" + reason.replace(" ", "-"), paired=True,
                          display=display, bus=bus)
            page = os.path.join(other.runtime, "com.orvanta.desktop", "settings.html")
            try:
                wait_until(lambda: os.path.isfile(page), START_TIMEOUT, "the headless launch page")
                said = [l for l in other.lines() if l.startswith("shell: ")]
                self.assertEqual(len(said), 1, other.lines())
                self.assertIn(reason, said[0])
                self.assertFalse(visible_windows(self.desktop, other.proc.pid))
            finally:
                self.assertEqual(other.stop(), 0, other.lines())

    def test_zz_sigterm_runs_quit(self):
        # Quit ends a keep-awake session before the agent exits: the screen saver hears UnInhibit.
        self.tray.click("Keep Awake for 1h")
        wait_until(lambda: self.screensaver_calls().count("Inhibit") > self.screensaver_calls().count("UnInhibit"),
                   STEP_TIMEOUT, "a keep-awake session")
        self.agent.proc.send_signal(signal.SIGTERM)
        code = self.agent.proc.wait(timeout=EXIT_TIMEOUT)
        self.assertEqual(code, 0, "\n".join(["Quit exits with status 0; the agent said:"] + self.agent.lines()))
        calls = self.screensaver_calls()
        self.assertEqual(calls.count("Inhibit"), calls.count("UnInhibit"), calls)


class OwnSessionTest(unittest.TestCase):
    """Agents that must each be their session's only one: each case has a desktop of its own."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvanta-gtk-own-")
        self.session = OwnSession(self.root, "session")

    def tearDown(self):
        self.session.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_without_a_watcher_the_users_launch_opens_the_window(self):
        desktop = self.session.desktop
        desktop.control.ReleaseWatcher(dbus_interface=CONTROL_NAME)
        # Paired, so only the missing watcher opens the window.
        launched = self.session.agent(AGENT, "launched", paired=True)
        wait_until(lambda: visible_windows(desktop, launched.proc.pid), START_TIMEOUT, "its settings window")
        said = [l for l in launched.lines() if "StatusNotifierWatcher" in l]
        self.assertEqual(len(said), 1, launched.lines())
        self.assertTrue(said[0].startswith("tray: "), said)
        self.assertEqual(launched.stop(), 0, launched.lines())
        # The login's autostart: its panel may come later, so no window (not even the module is opened).
        autostarted = self.session.agent(AGENT, "autostarted", paired=True, args=["--autostart"])
        wait_until(lambda: any("StatusNotifierWatcher" in l for l in autostarted.lines()), START_TIMEOUT,
                   "the line about the missing watcher")
        self.assertEqual(toolkit_libraries(autostarted.proc.pid), [])
        self.assertFalse(visible_windows(desktop, autostarted.proc.pid))

    def test_the_glyph_follows_gtks_settings_ini(self):
        # A portal without a preference: GTK's own settings decide.
        self.session.close()
        self.session = OwnSession(self.root, "no-preference", scheme=0)
        agent = self.session.agent(AGENT, "ini", paired=True)
        tray = Tray(self.session.desktop, agent)
        light = wait_until(lambda: "-light-" in (n := str(tray.props()["IconName"])) and n, STEP_TIMEOUT,
                           "the light icon")
        ini = os.path.join(agent.home, "config", "gtk-3.0", "settings.ini")
        os.makedirs(os.path.dirname(ini), exist_ok=True)
        with open(ini, "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=true\n")
        dark = wait_until(lambda: "-dark-" in (n := str(tray.props()["IconName"])) and n, STEP_TIMEOUT,
                          "the icon to follow settings.ini")
        self.assertEqual(dark, light.replace("-light-", "-dark-"))

    def test_the_page_never_goes_through_a_proxy(self):
        proxy = RecordingProxy()
        try:
            proxies = {name: proxy.address for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                                        "HTTPS_PROXY", "ALL_PROXY")}
            agent = self.session.agent(AGENT, "proxied", env={**proxies, "no_proxy": "", "NO_PROXY": ""})
            try:
                loaded = wait_until(lambda: page_shown(self.session.desktop, agent.proc.pid), START_TIMEOUT,
                                    "the page, loaded")
            except AssertionError:
                loaded = False
        finally:
            proxy.close()
        # The bridge's page, its commands or its token, if they went the proxy's way. (The agent's own calls to
        # its backend take the environment's proxy, as they should: here the update check's.)
        self.assertEqual([r for r in proxy.received
                          if any(part in r for part in ("/index.html", "/assets/", "/ipc/", "Bearer"))], [])
        self.assertTrue(loaded, "the page did not load")

    def test_a_hidden_window_lets_its_web_processes_go(self):
        desktop = self.session.desktop
        agent = self.session.agent(TEST_AGENT, "release", env={"ORVANTA_TEST_WINDOW_RELEASE_MS": str(RELEASE_MS)})
        window = wait_until(lambda: visible_windows(desktop, agent.proc.pid), START_TIMEOUT, "its window")[0]
        wait_until(lambda: page_shown(desktop, agent.proc.pid), START_TIMEOUT, "the page, loaded")
        self.assertTrue(webkit_processes(agent.proc.pid))
        x = xdisplay.Display(desktop.display)
        try:
            close_window(x, window)
        finally:
            x.close()
        wait_until(lambda: not webkit_processes(agent.proc.pid), RELEASE_MS / 1000 + STEP_TIMEOUT,
                   "WebKit's processes to end")
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: page_shown(desktop, agent.proc.pid), START_TIMEOUT, "the page again")
        print(f"\npage shown again {time.monotonic() - started:.2f}s after Settings…", file=sys.stderr)
        self.assertTrue(visible_windows(desktop, agent.proc.pid))

    def test_gtk_and_webkit_load_with_the_first_window(self):
        # Laid out as the package installs it: the window module in modules/ beside the agent.
        installed = os.path.join(self.root, "installed", "lib", "orvanta-desktop")
        os.makedirs(os.path.join(installed, "modules"))
        binary = shutil.copy2(AGENT, os.path.join(installed, os.path.basename(AGENT)))
        shutil.copy2(os.path.join(os.path.dirname(AGENT), WINDOW_MODULE), os.path.join(installed, "modules"))
        # Paired, so it opens no window at start: the tray runs with neither GTK nor WebKit mapped.
        other = self.session.agent(binary, "first-window", paired=True)
        try:
            Tray(self.session.desktop, other)
            self.assertEqual(toolkit_libraries(other.proc.pid), [])
            other.proc.send_signal(signal.SIGUSR1)
            wait_until(lambda: visible_windows(self.session.desktop, other.proc.pid), START_TIMEOUT, "its settings window")
            self.assertEqual(toolkit_libraries(other.proc.pid),
                             ["libgdk-3", "libgtk-3", "libjavascriptcoregtk-4.1", "libwebkit2gtk-4.1"])
        finally:
            self.assertEqual(other.stop(), 0, other.lines())

    def test_without_the_window_module_the_agent_goes_on(self):
        # The agent alone in a directory: the module it looks for beside itself is not there.
        alone = os.path.join(self.root, "agent-alone")
        os.makedirs(alone)
        binary = shutil.copy2(AGENT, os.path.join(alone, os.path.basename(AGENT)))
        other = self.session.agent(binary, "no-module")
        try:
            tray = Tray(self.session.desktop, other)
            # Unpaired, it tried to open its window at start; "Settings…" tries again.
            wait_until(lambda: any(l.startswith("settings: ") for l in other.lines()), STEP_TIMEOUT,
                       "the line saying why the window cannot open")
            tray.click("Settings…")
            wait_until(lambda: any("show failed" in l for l in other.lines()), STEP_TIMEOUT,
                       "the second attempt to show the window")
            # A failed show does not end the attempt: un-minimising and focusing are still tried.
            wait_until(lambda: any("open_settings_window: set_focus failed" in l for l in other.lines()),
                       STEP_TIMEOUT, "the focus tried after the failed show")
            said = [l for l in other.lines() if l.startswith("settings: ")]
            self.assertEqual(len(said), 1, other.lines())
            self.assertIn(WINDOW_MODULE + " is not installed beside the agent", said[0])
            self.assertFalse(visible_windows(self.session.desktop, other.proc.pid))
            # The rest goes on: the menu follows the model.
            tray.click("Keep Awake for 30 min")
            wait_until(lambda: tray.texts()[STOP_KEEP_AWAKE] == ("Stop Keep Awake", True), STEP_TIMEOUT,
                       "the menu of a keep-awake session")
            tray.click("Stop Keep Awake")
            wait_until(lambda: tray.texts() == EXPECTED_MENU, STEP_TIMEOUT, "the menu without a session")
        finally:
            self.assertEqual(other.stop(), 0, other.lines())



def stop_on_sigterm(signum, frame):
    """A run stopped from outside (a time-out) still tears its session down."""
    DesktopShellTest.tearDownClass()
    os._exit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    AGENT, TEST_AGENT, SCREENSHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
