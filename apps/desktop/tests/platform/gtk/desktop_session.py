"""A desktop session of its own for the built agent: Xvfb, a private session bus with the
StatusNotifierWatcher and Settings portal doubles (desktop_doubles.py), a private system bus with
python3-dbusmock's logind, and agents each in their own home. Shared by the desktop shell's test and its
memory bench. Run with Debian's /usr/bin/python3 (python3-dbus, python3-dbusmock)."""
import json
import os
import signal
import subprocess
import sys
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))

WINDOW_TITLE = "Orvanta Settings"
CONTROL_NAME = "org.orvanta.TestDoubles"
DARK, LIGHT = 1, 2  # org.freedesktop.appearance color-scheme values
LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
LOGIND_MANAGER = "org.freedesktop.login1.Manager"
SESSION_PATH = "/org/freedesktop/login1/session/c1"
MOCK = "org.freedesktop.DBus.Mock"

POLL = 0.05
START_TIMEOUT = 15.0  # a process that brings up a bus name or a window
EXIT_TIMEOUT = 10.0


def wait_until(predicate, timeout, what):
    """predicate's first true value, polled until timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(POLL)


def loopback_env():
    """Every address the agent might call points at a closed loopback port."""
    closed = "http://127.0.0.1:9"
    return {
        "ORVANTA_DASHBOARD_URL": closed + "/dashboard",
        "ORVANTA_UPDATE_MANIFEST_URL": closed + "/latest.json",
        "ORVANTA_DOWNLOAD_URL": closed + "/download",
        "ORVANTA_POSTHOG_HOST": closed,
    }


def start_bus(root, name):
    """A dbus-daemon of its own; returns (process, address)."""
    runtime = os.path.join(root, name + "-runtime")
    os.makedirs(runtime, mode=0o700)
    proc = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + root],
        # The accessibility bus that the session bus starts on demand lives in this runtime directory, not
        # in the user's: runs never share one.
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "XDG_RUNTIME_DIR": runtime},
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    return proc, proc.stdout.readline().strip()


class Desktop:
    """Xvfb, the two buses and their services; torn down whole."""

    def __init__(self, root, scheme=LIGHT, watcher=True):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.procs = []
        read_fd, write_fd = os.pipe()
        # -noreset: like a desktop's X server, it keeps what clients left on the root window (GTK's choice of
        # visuals among them) when the last client goes.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        session, self.bus_address = start_bus(root, "session")
        system, self.system_address = start_bus(root, "system")
        self.procs += [session, system]
        self.bus = dbus.bus.BusConnection(self.bus_address)
        self.system = dbus.bus.BusConnection(self.system_address)
        doubles = subprocess.Popen([sys.executable, os.path.join(HERE, "desktop_doubles.py"), str(scheme),
                                    "watcher" if watcher else "no-watcher"],
                                   env=self.env(), stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append(doubles)
        assert doubles.stdout.readline().strip() == "ready"
        self.control = self.bus.get_object(CONTROL_NAME, "/control")
        self.start_logind()

    def start_logind(self):
        """logind with a local session for this user, which can suspend and hand out inhibitors."""
        self.logind_log = open(os.path.join(self.root, "logind.log"), "w")
        logind = subprocess.Popen([sys.executable, "-m", "dbusmock", "--template", "logind"],
                                  env=self.env(), stdout=self.logind_log, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        self.procs.append(logind)
        wait_until(lambda: self.system.name_has_owner(LOGIND), START_TIMEOUT, "logind on the system bus")
        mock = dbus.Interface(self.system.get_object(LOGIND, LOGIND_PATH), MOCK)
        mock.AddSession("c1", "seat0", dbus.UInt32(os.getuid()), "user", True)
        mock.AddMethod(LOGIND_MANAGER, "GetSessionByPID", "u", "o", f'ret = "{SESSION_PATH}"')
        # The template's GetUser joins the uid to a text as if it were one.
        mock.AddMethod(LOGIND_MANAGER, "GetUser", "u", "o", 'ret = "/org/freedesktop/login1/user/%d" % args[0]')
        for prop in ("LidClosed", "Docked"):
            mock.AddProperty(LOGIND_MANAGER, prop, False)

    def env(self, **extra):
        base = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_address,
            "GDK_BACKEND": "x11",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                base[name] = os.environ[name]
        base.update(extra)
        return base

    def inhibitors(self):
        """The (what, who, why, mode) of every inhibitor logind holds."""
        manager = dbus.Interface(self.system.get_object(LOGIND, LOGIND_PATH), LOGIND_MANAGER)
        return [tuple(str(v) for v in entry[:4]) for entry in manager.ListInhibitors()]

    def close(self):
        self.bus.close()
        self.system.close()
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            if p.stdout:
                p.stdout.close()
        self.logind_log.close()


class Agent:
    """One agent process with its own home, data, config and runtime directories."""

    def __init__(self, desktop, binary, name, paired=False, display=True, bus=True, prefs=None, env=None, args=(),
                 log="agent.log", webkit_sandbox=False):
        self.home = os.path.join(desktop.root, name)
        self.data = os.path.join(self.home, "data", "com.orvanta.desktop")
        self.runtime = os.path.join(self.home, "run")
        # A home may be used again (the memory bench pairs an agent there first).
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        # Onboarding done: the page opens on its main view, which has a text field.
        open(os.path.join(self.data, "onboarding_complete"), "w").close()
        if paired:
            self.write_pairing_record()
        if prefs:
            with open(os.path.join(self.data, "prefs.json"), "w") as f:
                json.dump(prefs, f, indent=2)
        extra = {
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            # Test environment only: no user namespaces for the sandbox as root (an ordinary user keeps it with
            # webkit_sandbox), no GPU under Xvfb.
            **({} if webkit_sandbox else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            **loopback_env(),
            **(env or {}),
        }
        full = desktop.env(**extra)
        if not display:
            full.pop("DISPLAY")
        if not bus:
            full.pop("DBUS_SESSION_BUS_ADDRESS")
        self.log_path = os.path.join(self.home, log)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, *args], env=full, stdout=self.log, stderr=subprocess.STDOUT)

    def write_pairing_record(self):
        record = {"device_id": "00000000-0000-4000-8000-000000000001", "device_token": "test-device-token",
                  "device_name": "test-machine", "display_name": None, "paired_at": "2025-01-01T00:00:00.000Z"}
        path = os.path.join(self.data, "pairing.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(record, f, indent=2)

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def visible_windows(desktop, pid=None):
    """The mapped settings windows, of one process when pid is given."""
    args = ["xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE]
    out = subprocess.run(args, env=desktop.env(), capture_output=True, text=True).stdout.split()
    ids = [int(w) for w in out]
    if pid is not None:
        ids = [w for w in ids if window_pid(desktop, w) == pid]
    return ids


def window_pid(desktop, window_id):
    out = subprocess.run(["xdotool", "getwindowpid", str(window_id)], env=desktop.env(), capture_output=True,
                         text=True).stdout.strip()
    return int(out) if out else None


def children(pid):
    """The direct children of a process (the agent's WebKit processes)."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def process_name(pid):
    """Its /proc name, or "" for a process that has just gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""
