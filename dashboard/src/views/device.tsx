// One card per computer: its name (renamed in place), what its heartbeats tell, a running countdown, the actions,
// the history and the tickets, and "Remove device".

import { useEffect, useRef, useState } from 'preact/hooks';
import type { Dashboard } from '../app';
import { activeCountdown, deviceState, remainingText, timeOfDay, dateTime, type DeviceState } from '../model';
import type { Device } from '../types';
import { Actions } from './actions';
import { History, Tickets } from './history';
import { Button, NoticeLine, Time } from './ui';

/** When `open` turns false, focus goes back to `ref`, so closing an editor leaves the keyboard where it was. */
function useFocusOnClose(open: boolean, ref: { current: HTMLElement | null }) {
  const was = useRef(open);
  useEffect(() => {
    if (was.current && !open) ref.current?.focus();
    was.current = open;
  }, [open]);
}

function NameEditor({ app, device }: { app: Dashboard; device: Device }) {
  const ui = app.state.ui[device.id];
  const [draft, setDraft] = useState(device.display_name ?? '');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const errorId = `rename-error-${device.id}`;
  return (
    <form
      class="rename"
      onSubmit={(e) => {
        e.preventDefault();
        void app.rename(device.id, draft);
      }}
    >
      <label class="field">
        <span class="field-label">Display name</span>
        <input
          ref={input}
          class="input"
          type="text"
          value={draft}
          placeholder={device.name}
          aria-invalid={ui?.renameError ? 'true' : undefined}
          aria-describedby={ui?.renameError ? errorId : undefined}
          onInput={(e) => setDraft(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') app.cancelRename(device.id);
          }}
        />
      </label>
      <div class="buttons">
        <Button type="submit" kind="primary" small>Save</Button>
        <Button small onClick={() => app.cancelRename(device.id)}>Cancel</Button>
      </div>
      <p class="hint">Leave it empty to use the computer’s own name, “{device.name}”.</p>
      {ui?.renameError && <p class="notice error" id={errorId} role="alert">{ui.renameError}</p>}
    </form>
  );
}

function Facts({ d, st }: { d: Device; st: DeviceState }) {
  const ka = st.keepAwake;
  return (
    <dl class="facts">
      <div class="fact">
        <dt>Status</dt>
        <dd>
          <span class={`status ${st.online ? 'online' : 'offline'}`}>{st.status}</span>
          {' · '}
          {d.last_seen_at === null ? st.lastSeen : <Time iso={d.last_seen_at} title={dateTime(d.last_seen_at)}>{st.lastSeen}</Time>}
        </dd>
      </div>
      <div class="fact"><dt>Remote commands</dt><dd>{st.remote}</dd></div>
      <div class="fact">
        <dt>Keep awake</dt>
        <dd>
          {ka === null
            ? 'Off'
            : <>Until <Time iso={ka.until} title={dateTime(ka.until)}>{timeOfDay(ka.until)}</Time>{` · ${remainingText(ka.remainingSecs)}${ka.lidClosed ? ' · lid closed' : ''}`}</>}
        </dd>
      </div>
      <div class="fact"><dt>Platform</dt><dd>{st.platform}</dd></div>
      <div class="fact"><dt>App version</dt><dd>{d.app_version ?? '—'}</dd></div>
    </dl>
  );
}

function RemoveArea({ app, device, name }: { app: Dashboard; device: Device; name: string }) {
  const ui = app.state.ui[device.id];
  const confirm = useRef<HTMLButtonElement>(null);
  const ask = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (ui?.confirmRemove) confirm.current?.focus();
  }, [ui?.confirmRemove]);
  useFocusOnClose(ui?.confirmRemove ?? false, ask);
  if (!ui?.confirmRemove) {
    return (
      <Button kind="link" label={`Remove device ${name}`} buttonRef={ask} onClick={() => app.askRemove(device.id)}>
        Remove device
      </Button>
    );
  }
  const textId = `remove-text-${device.id}`;
  return (
    <div class="confirm" role="group" aria-label="Remove device" aria-describedby={textId}>
      <p id={textId}>
        Remove “{name}” from your dashboard? Orvanta on it unpairs itself and shows a new pairing code.
      </p>
      <div class="buttons">
        <Button kind="danger" disabled={ui.removing} buttonRef={confirm} onClick={() => void app.confirmRemove(device.id)}>
          {ui.removing ? 'Removing…' : 'Remove'}
        </Button>
        <Button disabled={ui.removing} onClick={() => app.keepDevice(device.id)}>Keep it</Button>
      </div>
    </div>
  );
}

export function DeviceCard({ app, device }: { app: Dashboard; device: Device }) {
  const s = app.state;
  const st = deviceState(device, s.now);
  const ui = s.ui[device.id];
  const cd = activeCountdown(s.commands[device.id] ?? [], s.now);
  const nameId = `device-${device.id}`;
  const cancelling = cd !== null && app.isCancelling(device.id, cd.commandId);
  const renameButton = useRef<HTMLButtonElement>(null);
  useFocusOnClose(ui?.renaming ?? false, renameButton);
  return (
    <section class={`card device ${st.online ? 'is-online' : 'is-offline'}`} aria-labelledby={nameId}>
      <header class="device-head">
        {ui?.renaming ? (
          <>
            <h2 class="sr-only" id={nameId}>{st.name}</h2>
            <NameEditor app={app} device={device} />
          </>
        ) : (
          <div class="device-title">
            <h2 class="device-name" id={nameId}>{st.name}</h2>
            <Button kind="link" small label={`Rename ${st.name}`} buttonRef={renameButton} onClick={() => app.startRename(device.id)}>
              Rename
            </Button>
            {st.ownName !== null && <p class="hint own-name">{st.ownName}</p>}
          </div>
        )}
        <span class={`badge ${st.online ? 'online' : 'offline'}`} aria-hidden="true">{st.status}</span>
      </header>
      <Facts d={device} st={st} />
      {cd !== null && (
        <div class="countdown" role="group" aria-label="Delayed action">
          <span>
            {cd.label}{cd.remainingSecs > 0 ? ' in ' : ' '}
            <span class="countdown-clock" role="timer" aria-live="off">{cd.text}</span>
          </span>
          <Button
            small
            disabled={cancelling}
            label={cancelling ? `Cancelling ${cd.label}` : `Cancel ${cd.label}`}
            onClick={() => void app.cancel(device.id, cd.commandId)}
          >
            {cancelling ? 'Cancelling…' : 'Cancel'}
          </Button>
        </div>
      )}
      <NoticeLine notice={ui?.notice ?? null} />
      <div class="device-body">
        <Actions app={app} deviceId={device.id} state={st} />
        <div class="device-side">
          <History app={app} deviceId={device.id} />
          <Tickets app={app} deviceId={device.id} />
        </div>
      </div>
      <footer class="device-foot">
        <RemoveArea app={app} device={device} name={st.name} />
      </footer>
    </section>
  );
}
