// A computer's actions. While it cannot take commands (offline, remote commands off, not yet paired) the whole
// set is disabled and the reason stands above it.

import { useState } from 'preact/hooks';
import type { Dashboard } from '../app';
import { customSecs, durationText, MAX_DELAY_SECS, MAX_KEEP_AWAKE_SECS, type DeviceState } from '../model';
import { Button, ToggleGroup } from './ui';

type Delay = 'now' | '10' | '60' | '300' | 'custom';

const DELAYS: ReadonlyArray<{ value: Delay; label: string }> = [
  { value: 'now', label: 'Now' },
  { value: '10', label: '10 s' },
  { value: '60', label: '1 min' },
  { value: '300', label: '5 min' },
  { value: 'custom', label: 'Custom' },
];

const DELAY_UNITS = [
  { value: 'seconds', label: 'Seconds' },
  { value: 'minutes', label: 'Minutes' },
] as const;

const AWAKE_UNITS = [
  { value: 'minutes', label: 'Minutes' },
  { value: 'hours', label: 'Hours' },
] as const;

const AWAKE_PRESETS = [1800, 3600, 7200];

const LOCK_ACTIONS = [
  { action: 'lock', label: 'Lock' },
  { action: 'sleep', label: 'Sleep' },
  { action: 'lock_sleep', label: 'Lock + Sleep' },
];

/** Seconds of delay for the choice, 0 for now, null for a custom amount that is not usable. */
function chosenDelay(delay: Delay, amount: string, unit: 'seconds' | 'minutes'): number | null {
  if (delay === 'now') return 0;
  if (delay === 'custom') return customSecs(amount, unit, MAX_DELAY_SECS);
  return Number(delay);
}

export function Actions({ app, deviceId, state }: { app: Dashboard; deviceId: string; state: DeviceState }) {
  const busy = app.state.ui[deviceId]?.busy ?? false;
  const reason = state.disabledReason;
  const reasonId = `actions-reason-${deviceId}`;
  const [delay, setDelay] = useState<Delay>('now');
  const [delayAmount, setDelayAmount] = useState('');
  const [delayUnit, setDelayUnit] = useState<'seconds' | 'minutes'>('minutes');
  const [lid, setLid] = useState(false);
  const [awakeAmount, setAwakeAmount] = useState('');
  const [awakeUnit, setAwakeUnit] = useState<'minutes' | 'hours'>('minutes');
  const [title, setTitle] = useState('');
  const [body, setBody] = useState('');

  const delaySecs = chosenDelay(delay, delayAmount, delayUnit);
  const awakeSecs = customSecs(awakeAmount, awakeUnit, MAX_KEEP_AWAKE_SECS);
  const send = (action: string, payload: Record<string, unknown> = {}) => void app.queue(deviceId, action, payload);
  const keepAwake = (secs: number) => send('keep_awake_start', { duration_secs: secs, lid_closed: lid });
  const id = (part: string) => `${part}-${deviceId}`;

  return (
    <fieldset class="actions" disabled={reason !== null} aria-describedby={reason !== null ? reasonId : undefined}>
      <legend class="sr-only">Actions</legend>
      {reason !== null && <p class="note" id={reasonId}>{reason}</p>}

      <div class="action-group" role="group" aria-labelledby={id('lock-h')}>
        <h3 class="group-title" id={id('lock-h')}>Lock and sleep</h3>
        <ToggleGroup name="Delay" options={DELAYS} value={delay} onChange={setDelay} />
        {delay === 'custom' && (
          <div class="inline-fields">
            <input
              class="input number"
              type="number"
              min={1}
              step="any"
              aria-label="Custom delay"
              placeholder={delayUnit === 'minutes' ? 'e.g. 15' : 'e.g. 30'}
              value={delayAmount}
              onInput={(e) => setDelayAmount(e.currentTarget.value)}
            />
            <ToggleGroup name="Custom delay unit" options={DELAY_UNITS} value={delayUnit} onChange={setDelayUnit} />
          </div>
        )}
        <div class="buttons">
          {LOCK_ACTIONS.map((a) => (
            <Button
              key={a.action}
              kind="primary"
              disabled={busy || delaySecs === null}
              label={delaySecs ? `${a.label} after ${durationText(delaySecs)}` : undefined}
              onClick={() => send(a.action, delaySecs ? { delay_secs: delaySecs } : {})}
            >
              {a.label}
            </Button>
          ))}
        </div>
      </div>

      <div class="action-group" role="group" aria-labelledby={id('awake-h')}>
        <h3 class="group-title" id={id('awake-h')}>Keep awake</h3>
        <div class="buttons">
          {AWAKE_PRESETS.map((secs) => (
            <Button key={secs} disabled={busy} label={`Keep awake for ${durationText(secs)}`} onClick={() => keepAwake(secs)}>
              {durationText(secs)}
            </Button>
          ))}
          <Button disabled={busy} label="Stop keep awake" onClick={() => send('keep_awake_stop')}>Stop</Button>
        </div>
        <form
          class="inline-fields"
          onSubmit={(e) => {
            e.preventDefault();
            if (awakeSecs !== null) keepAwake(awakeSecs);
          }}
        >
          <input
            class="input number"
            type="number"
            min={1}
            step="any"
            aria-label="Custom keep-awake time"
            placeholder={awakeUnit === 'minutes' ? 'e.g. 90' : 'e.g. 3'}
            value={awakeAmount}
            onInput={(e) => setAwakeAmount(e.currentTarget.value)}
          />
          <ToggleGroup name="Custom keep-awake unit" options={AWAKE_UNITS} value={awakeUnit} onChange={setAwakeUnit} />
          <Button type="submit" disabled={busy || awakeSecs === null} label="Keep awake for the custom time">Start</Button>
        </form>
        <label class="check">
          <input type="checkbox" checked={lid} onChange={(e) => setLid(e.currentTarget.checked)} />
          <span>Keep awake with the lid closed</span>
        </label>
      </div>

      <div class="action-group" role="group" aria-labelledby={id('media-h')}>
        <h3 class="group-title" id={id('media-h')}>Media and volume</h3>
        <div class="buttons">
          <Button disabled={busy} onClick={() => send('media_play_pause')}>Play/Pause</Button>
          <Button disabled={busy} onClick={() => send('volume_down')}>Volume down</Button>
          <Button disabled={busy} onClick={() => send('volume_up')}>Volume up</Button>
          <Button disabled={busy} onClick={() => send('mute_toggle')}>Mute</Button>
        </div>
      </div>

      <form
        class="action-group"
        aria-labelledby={id('note-h')}
        onSubmit={(e) => {
          e.preventDefault();
          void app.queue(deviceId, 'send_notification', { title: title.trim(), body: body.trim() }).then((sent) => {
            if (!sent) return;
            setTitle('');
            setBody('');
          });
        }}
      >
        <h3 class="group-title" id={id('note-h')}>Send notification</h3>
        <label class="field">
          <span class="field-label">Title</span>
          <input class="input" type="text" value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span class="field-label">Message</span>
          <textarea class="input" rows={2} value={body} onInput={(e) => setBody(e.currentTarget.value)} />
        </label>
        <div class="buttons">
          <Button type="submit" disabled={busy || (title.trim() === '' && body.trim() === '')}>Send notification</Button>
        </div>
      </form>
    </fieldset>
  );
}
