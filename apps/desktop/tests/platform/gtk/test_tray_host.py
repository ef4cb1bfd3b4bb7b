#!/usr/bin/python3
"""The tray in a real tray host: Xfce's panel (xfce4-panel, whose systray plugin hosts StatusNotifierItems)
under Xvfb, on a dark panel and on a light one, with the desktop's own preference light both times. The
agent comes from the Debian package, installed with apt when this runs as root, and runs as an ordinary user
(nobody) with the panel. Checks that the panel draws the icon (pixels of a screenshot: the glyph in the
panel's own text colour, the status dot beside it), that a click opens its menu with the agent's items
(a window of the panel's as tall as the agent's menu; the screenshots show its texts), and that the settings
window's page runs in WebKit's sandbox (bubblewrap), which an ordinary user has. Saves tray-dark.png and tray-light.png, for people to look at.

Usage: test_tray_host.py DEB SCREENSHOT_DIR"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_session import children  # noqa: E402

USER = "nobody"
PACKAGE = "orvanta-desktop"
INSTALLED_AGENT = "/usr/bin/orvanta-desktop"
PANEL_HEIGHT = 32
ICON_DEADLINE = 15.0
STEP_TIMEOUT = 10.0
# Twenty items and five separators, some 20 pixels each at least.
MENU_MIN_HEIGHT = 400
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="{dark}"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{height}"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def log(text):
    print(text, file=sys.stderr, flush=True)


def panel_pixels(desktop, path):
    """A screenshot of the panel's strip; (width, height, [(r, g, b), ...]) row by row."""
    subprocess.run(["import", "-window", "root", "-crop", f"1280x{PANEL_HEIGHT}+0+0", "+repage", path],
                   env=desktop.env(), check=True, capture_output=True)
    out = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return 1280, PANEL_HEIGHT, [tuple(out[i:i + 3]) for i in range(0, len(out), 3)]


def icon_pixels(shot):
    """The pixels that differ from the panel's background (its most common colour), with their places."""
    width, _, rgb = shot
    counts = {}
    for px in rgb:
        counts[px] = counts.get(px, 0) + 1
    background = max(counts, key=counts.get)
    far = [(i % width, i // width, px) for i, px in enumerate(rgb)
           if sum(abs(a - b) for a, b in zip(px, background)) > 60]
    return background, far


def level(px):
    return sum(px) / 3


def is_grey(px):
    return max(px) - min(px) < 24


def is_red(px):
    return px[0] > 150 and px[1] < 110 and px[2] < 110


def menu_height(desktop, panel_pid):
    """The height of the tallest window the panel's plugin processes show besides the panel (the systray plugin
    runs in a wrapper process of the panel's): its menu, once open, 25 entries tall."""
    tallest = 0
    for pid in [panel_pid] + children(panel_pid):
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "."],
                                 env=desktop.env(), capture_output=True, text=True).stdout.split()
        for window in windows:
            shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=desktop.env(),
                                   capture_output=True, text=True).stdout
            sizes = dict(line.split("=", 1) for line in shape.split() if "=" in line)
            if int(sizes.get("Y", 0)) >= PANEL_HEIGHT:
                tallest = max(tallest, int(sizes.get("HEIGHT", 0)))
    return tallest


def run_session(agent_binary, work, dark):
    """One panel and one agent as this (unprivileged) user; returns what was seen."""
    from desktop_session import LIGHT, START_TIMEOUT, Agent, Desktop, process_name, visible_windows, wait_until

    root = os.path.join(work, "dark" if dark else "light")
    os.makedirs(root)
    # The desktop prefers light: on the dark panel only a recoloured symbolic icon is light.
    desktop = Desktop(root, scheme=LIGHT, watcher=False)
    agent = None
    seen = {}
    try:
        channel = os.path.join(root, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML.format(dark="true" if dark else "false", height=PANEL_HEIGHT))
        panel_log = open(os.path.join(root, "panel.log"), "w")
        # xfconfd, which the session bus starts for the panel, reads the channel from the bus's HOME.
        panel = subprocess.Popen(["xfce4-panel", "--disable-wm-check"],
                                 env=desktop.env(HOME=root, XDG_RUNTIME_DIR=os.path.join(root, "session-runtime")),
                                 stdout=panel_log, stderr=subprocess.STDOUT, start_new_session=True)
        desktop.procs.append(panel)
        wait_until(lambda: desktop.bus.name_has_owner("org.kde.StatusNotifierWatcher"), STEP_TIMEOUT,
                   "the panel's StatusNotifierWatcher")
        before = icon_pixels(panel_pixels(desktop, os.path.join(root, "empty.png")))[1]
        # Paired, so it opens no window; its backend a closed loopback port, so it is offline: a red dot, the
        # glyph dimmed.
        agent = Agent(desktop, agent_binary, "agent", paired=True, webkit_sandbox=True,
                      env={"ORVANTA_SUPABASE_URL": "http://127.0.0.1:9", "ORVANTA_SUPABASE_ANON_KEY": "test-key"})
        shot_path = os.path.join(work, "tray-dark.png" if dark else "tray-light.png")
        deadline = time.monotonic() + ICON_DEADLINE
        while True:
            shot = panel_pixels(desktop, shot_path)
            background, drawn = icon_pixels(shot)
            if len(drawn) > len(before) + 20 and any(is_red(px) for _, _, px in drawn):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"no icon drawn in the panel; agent said: {agent.lines()}")
            time.sleep(0.2)
        glyph = [px for _, _, px in drawn if is_grey(px)]
        seen["background"] = level(background)
        seen["glyph"] = sum(level(px) for px in glyph) / max(len(glyph), 1)
        seen["red"] = sum(1 for _, _, px in drawn if is_red(px))
        xs = [x for x, _, _ in drawn]
        ys = [y for _, y, _ in drawn]
        seen["box"] = (min(xs), min(ys), max(xs), max(ys))
        # A click on the icon: the panel opens the item's menu.
        cx, cy = (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
        subprocess.run(["xdotool", "mousemove", str(cx), str(cy), "click", "1"], env=desktop.env(), check=True)
        try:
            seen["menu"] = wait_until(lambda: menu_height(desktop, panel.pid) >= MENU_MIN_HEIGHT and
                                      menu_height(desktop, panel.pid), STEP_TIMEOUT, "the panel's menu")
        except AssertionError:
            seen["menu"] = 0
        subprocess.run(["import", "-window", "root", "-crop", "420x620+0+0", "+repage",
                        os.path.join(work, "tray-menu-dark.png" if dark else "tray-menu-light.png")],
                       env=desktop.env(), check=True, capture_output=True)
        subprocess.run(["xdotool", "key", "Escape"], env=desktop.env(), check=True)
        if dark:
            # As an ordinary user WebKit's sandbox holds: the page's web process runs under bubblewrap.
            agent.proc.send_signal(signal.SIGUSR1)
            wait_until(lambda: visible_windows(desktop, agent.proc.pid), START_TIMEOUT, "the settings window")
            seen["sandboxed"] = bool(wait_until(lambda: "bwrap" in [process_name(k) for k in children(agent.proc.pid)],
                                                STEP_TIMEOUT, "the web process in bubblewrap"))
    finally:
        if agent:
            seen["agent_exit"] = agent.stop()
        desktop.close()
    return seen


def inner(agent_binary, work):
    """Both panels, as the unprivileged user; prints what was seen as JSON."""
    result = {}
    for dark in (True, False):
        result["dark" if dark else "light"] = run_session(agent_binary, work, dark)
    print(json.dumps(result), flush=True)


def installed_agent(deb, work):
    """The agent as the package puts it on a system: apt when root (removed again afterwards when it was not
    installed before), else unpacked beside this run."""
    if os.geteuid() != 0:
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(work, "root")], check=True)
        return os.path.join(work, "root", "usr", "lib", PACKAGE, PACKAGE), None
    was = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True).stdout
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", os.path.abspath(deb)], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    undo = None if "install ok installed" in was else ["apt-get", "remove", "-y", "-qq", PACKAGE]
    return INSTALLED_AGENT, undo


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
        return 0
    deb, screenshots = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvanta-tray-host-")
    undo = None
    try:
        agent, undo = installed_agent(deb, work)
        command = ["/usr/bin/python3", os.path.abspath(__file__), "--inner", agent, work]
        if os.geteuid() == 0:
            # An ordinary user: the whole session (display, buses, panel, agent) is theirs.
            user = pwd.getpwnam(USER)
            for dirpath, _, filenames in os.walk(work):
                for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                    os.chown(name, user.pw_uid, user.pw_gid)
            command = ["/usr/sbin/runuser", "-u", USER, "--"] + command
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": work}
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=150)
        if done.returncode != 0:
            log(done.stderr[-6000:])
            return 1
        result = json.loads(done.stdout.strip().splitlines()[-1])
        os.makedirs(screenshots, exist_ok=True)
        for name in os.listdir(work):
            if name.startswith("tray-") and name.endswith(".png"):
                shutil.copy(os.path.join(work, name), os.path.join(screenshots, name))
        log(json.dumps(result, indent=1))
        dark, light = result["dark"], result["light"]
        checks = [(dark["glyph"] > dark["background"] + 40, f"the glyph is light on the dark panel: {dark}"),
                  (light["glyph"] < light["background"] - 40, f"the glyph is dark on the light panel: {light}")]
        for name, seen in result.items():
            checks += [(seen["red"] >= 20, f"the status dot shows on the {name} panel: {seen}"),
                       (seen["menu"] >= MENU_MIN_HEIGHT, f"the menu opens, its items' height, on the {name} panel"),
                       (seen["agent_exit"] == 0, f"the agent quits with status 0 on the {name} panel")]
        checks.append((dark.get("sandboxed"), "the page's web process runs in WebKit's sandbox"))
        failed = [what for ok, what in checks if not ok]
        for what in failed:
            log("FAIL: " + what)
        print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
        return 1 if failed else 0
    finally:
        if undo:
            subprocess.run(undo, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), check=False,
                           stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
