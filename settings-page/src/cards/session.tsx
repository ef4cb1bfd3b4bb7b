import { useState } from 'preact/hooks';
import { lidReady, type PageModel } from '../model';
import { actionLabel, customDurationSecs, formatCountdown, formatPending, UNIT_MAX, type DurationUnit } from '../format';
import { machineWords } from '../machine';
import { Button, Buttons, Card, ErrorHint, Row, SwitchRow, ToggleGroup } from '../ui';

const PRESETS: ReadonlyArray<{ label: string; secs: number }> = [
  { label: '30 min', secs: 1800 },
  { label: '1h', secs: 3600 },
  { label: '2h', secs: 7200 },
];

const UNITS = [
  { value: 'minutes', label: 'Minutes' },
  { value: 'hours', label: 'Hours' },
] as const;

function lidHint(state: string, platform: string): string {
  if (state === 'checking') return 'Checking whether lid-closed mode is ready…';
  if (platform === 'linux' && state !== 'not_needed') return 'Unavailable: systemd-logind did not answer. See Lid-closed mode below.';
  if (state === 'not_needed') {
    return 'Hold sleep off even with the lid shut. Applies to the durations below; if a session ends while the lid is still shut, the computer goes to sleep.';
  }
  if (state === 'installed') {
    return 'Hold sleep off even with the lid shut — on AC or battery. Applies to the durations below; ordinary keep-awake sleeps the moment the lid closes.';
  }
  if (state === 'requires_approval') return 'Finish approving the helper under Lid-closed mode below to enable this.';
  return 'Needs the one-time helper from Lid-closed mode below. Set it up there to enable this.';
}

function CustomDuration({ model }: { model: PageModel }) {
  const [value, setValue] = useState('');
  const [unit, setUnit] = useState<DurationUnit>('minutes');
  const submit = (e: Event) => {
    e.preventDefault();
    const secs = customDurationSecs(value, unit);
    if (secs === null) return;
    setValue('');
    void model.startKeepAwake(secs);
  };
  return (
    <form class="custom-duration" onSubmit={submit}>
      <input
        class="input number"
        type="number"
        aria-label="Custom keep-awake amount"
        placeholder={unit === 'minutes' ? 'e.g. 90' : 'e.g. 2'}
        min={1}
        max={UNIT_MAX[unit]}
        step={unit === 'minutes' ? 1 : 'any'}
        value={value}
        onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
      />
      <ToggleGroup name="Custom keep-awake unit" options={UNITS} value={unit} onChange={setUnit} />
      <Button type="submit" kind="primary" disabled={value.trim() === ''}>Start custom</Button>
    </form>
  );
}

export function SessionCard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const remaining = snap.keep_awake_remaining_secs;
  const helperState = snap.lid_close_helper?.state ?? '';
  const pending = snap.pending;
  return (
    <Card title="Current session">
      <Row label="Keep awake">
        {remaining === null
          ? 'Off'
          : `${formatCountdown(remaining, snap.keep_awake_show_seconds)} remaining${snap.lid_closed_active ? ' (lid closed)' : ''}`}
      </Row>
      <SwitchRow
        label="Keep awake with the lid closed"
        hint={lidHint(helperState, snap.platform)}
        checked={s.lidSwitch && lidReady(snap)}
        disabled={!lidReady(snap)}
        onChange={(on) => model.setLidSwitch(on)}
      />
      <Buttons>
        {PRESETS.map((p) => (
          <Button key={p.secs} onClick={() => void model.startKeepAwake(p.secs)}>{p.label}</Button>
        ))}
        <Button disabled={remaining === null} onClick={() => void model.stopKeepAwake()}>Stop</Button>
      </Buttons>
      <CustomDuration model={model} />
      {s.keepAwakeError !== null && <ErrorHint>{s.keepAwakeError}</ErrorHint>}
      <SwitchRow
        label="Show seconds in countdown"
        hint={`Show the keep-awake countdown as 2:59:12 instead of 2h 59m — in the ${machineWords(snap.platform).bar} and here.`}
        checked={snap.keep_awake_show_seconds}
        onChange={(v) => void model.setSetting('keep_awake_show_seconds', v)}
      />
      <Row label="Pending action">
        {pending ? `${actionLabel(pending.action)} in ${formatPending(pending.remaining_secs)}` : 'None'}
      </Row>
      {pending && (
        <Buttons>
          <Button onClick={() => void model.cancelPending()}>Cancel pending action</Button>
        </Buttons>
      )}
    </Card>
  );
}
