// A private Linux desktop for the agent of the walk: system and session buses of its own (dbus-daemon),
// logind from python3-dbusmock's template with the agent's login session, and a real PulseAudio on a null
// sink. The agent reaches them through the standard variables; the walk reads their state back.

import { execFileSync, spawn } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Debian's Python modules belong to this interpreter, whatever python3 comes first on PATH.
const PYTHON = '/usr/bin/python3';
const SINK = 'orvanta_walk';
const START_MS = 15_000;
const LOGIND = ['--dest', 'org.freedesktop.login1', '--object-path', '/org/freedesktop/login1'];
const MANAGER = 'org.freedesktop.login1.Manager';
const SESSION = '/org/freedesktop/login1/session/c1';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe) {
  const deadline = Date.now() + START_MS;
  while (Date.now() < deadline) {
    try {
      if (probe()) return;
    } catch {
      // Not up yet.
    }
    await sleep(100);
  }
  throw new Error(`${what} did not come up within ${START_MS} ms`);
}

function busConfig(type, socket) {
  return '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
    + '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
    + `<busconfig><type>${type}</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>`
    + '<policy context="default"><allow user="*"/><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n';
}

export class Desktop {
  constructor(dir, groups) {
    this.dir = join(dir, 'desktop');
    mkdirSync(this.dir, { mode: 0o700 });
    this.groups = groups;
    this.addresses = {};
  }

  spawnGroup(program, args, env = {}) {
    const child = spawn(program, args, { detached: true, stdio: 'ignore', env: { PATH: '/usr/bin:/bin', ...env } });
    child.unref();
    this.groups.add(child.pid);
    return child.pid;
  }

  busEnv() {
    return { DBUS_SYSTEM_BUS_ADDRESS: this.addresses.system, DBUS_SESSION_BUS_ADDRESS: this.addresses.session };
  }

  env() {
    return { ...this.busEnv(), PULSE_SERVER: `unix:${join(this.pulseDir, 'native')}` };
  }

  gdbus(bus, args) {
    return execFileSync('gdbus', ['call', `--${bus}`, ...args], { env: { PATH: '/usr/bin:/bin', ...this.busEnv() }, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  }

  pactl(args) {
    return execFileSync('pactl', [`--server=${this.env().PULSE_SERVER}`, ...args], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  }

  /**
   * Starts the buses, logind and PulseAudio. With `locker`, the session has a screen locker: it answers
   * logind's Lock by reporting the session locked, as GNOME Shell or light-locker do.
   */
  async start({ locker = false } = {}) {
    for (const type of ['system', 'session']) {
      const socket = join(this.dir, `${type}_bus`);
      writeFileSync(join(this.dir, `${type}.conf`), busConfig(type, socket));
      this.spawnGroup('/usr/bin/dbus-daemon', ['--nofork', '--nopidfile', `--config-file=${join(this.dir, `${type}.conf`)}`]);
      this.addresses[type] = `unix:path=${socket}`;
      // The socket appears before the daemon listens on it: a call is what tells it is up.
      await until(`the ${type} bus`, () =>
        existsSync(socket) && this.gdbus(type, ['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetId']));
    }
    await this.startLogind(locker);
    await this.startPulse();
  }

  async startLogind(locker) {
    this.spawnGroup(PYTHON, ['-m', 'dbusmock', '-l', join(this.dir, 'logind.log'), '--template', 'logind'], this.busEnv());
    await until('logind', () => this.gdbus('system', [...LOGIND, '--method', `${MANAGER}.CanSuspend`]).includes('yes'));
    const mock = (path, method, ...args) =>
      this.gdbus('system', ['--dest', 'org.freedesktop.login1', '--object-path', path, '--method', `org.freedesktop.DBus.Mock.${method}`, ...args]);
    mock('/org/freedesktop/login1', 'AddSession', 'c1', 'seat0', String(process.getuid()), 'user', 'true');
    mock('/org/freedesktop/login1', 'AddMethod', MANAGER, 'GetSessionByPID', 'u', 'o', `ret = "${SESSION}"`);
    for (const property of ['LidClosed', 'Docked']) mock('/org/freedesktop/login1', 'AddProperty', MANAGER, property, '<false>');
    if (locker) {
      mock(SESSION, 'AddMethod', 'org.freedesktop.login1.Session', 'Lock', '', '',
        'self.UpdateProperties("org.freedesktop.login1.Session", {"LockedHint": dbus.Boolean(True)})');
    }
  }

  /** The agent's login session, where Lock is called. */
  get sessionPath() {
    return SESSION;
  }

  /** Whether the session reports itself locked. */
  lockedHint() {
    return this.gdbus('system', ['--dest', 'org.freedesktop.login1', '--object-path', SESSION, '--method',
      'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.login1.Session', 'LockedHint']).includes('true');
  }

  async startPulse() {
    this.pulseDir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-pulse-'));
    const argv = ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
      '--log-target=stderr', '--log-level=error',
      '-L', `module-native-protocol-unix socket=${join(this.pulseDir, 'native')} auth-anonymous=1`,
      '-L', `module-null-sink sink_name=${SINK}`];
    const env = { HOME: this.pulseDir, XDG_RUNTIME_DIR: this.pulseDir, XDG_CONFIG_HOME: this.pulseDir };
    if (process.getuid() === 0) {
      // PulseAudio refuses root in a user's session: the walk's server runs as an unprivileged user.
      const uid = Number(execFileSync('id', ['-u', 'nobody']).toString());
      const gid = Number(execFileSync('id', ['-g', 'nobody']).toString());
      chownSync(this.pulseDir, uid, gid);
      this.spawnGroup('/usr/bin/setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--', '/usr/bin/pulseaudio', ...argv], env);
    } else {
      this.spawnGroup('/usr/bin/pulseaudio', argv, env);
    }
    await until('PulseAudio', () => this.pactl(['info']).includes(`Default Sink: ${SINK}`));
  }

  /** The inhibitors logind holds, as gdbus prints them. */
  inhibitors() {
    return this.gdbus('system', [...LOGIND, '--method', `${MANAGER}.ListInhibitors`]);
  }

  /** How often a logind method was called (the session's Lock, the manager's Suspend). */
  calls(method, path = '/org/freedesktop/login1') {
    const out = this.gdbus('system', ['--dest', 'org.freedesktop.login1', '--object-path', path, '--method', 'org.freedesktop.DBus.Mock.GetMethodCalls', method]);
    return (out.match(/\(uint64 \d+|\(\d+,/g) ?? []).length;
  }

  /** The sink's channel volumes in percent, and whether it is muted. */
  sound() {
    const volumes = [...this.pactl(['get-sink-volume', SINK]).matchAll(/(\d+)%/g)].map((m) => Number(m[1]));
    return { volumes, muted: this.pactl(['get-sink-mute', SINK]).includes('Mute: yes') };
  }

  setVolume(percent) {
    this.pactl(['set-sink-volume', SINK, `${percent}%`]);
  }

  dispose() {
    if (this.pulseDir) rmSync(this.pulseDir, { recursive: true, force: true });
  }
}

export const LOCK_SESSION = SESSION;
