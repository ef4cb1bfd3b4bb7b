// The three-step onboarding shown until onboarding is complete.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { PageModel } from './model';
import { extractPairingCode } from './format';
import { machineWords, trayHostHint } from './machine';
import { Button, Buttons, ErrorBanner, Hint, SwitchRow } from './ui';

export const COPY_FEEDBACK_MS = 2000;

function useFocus(active: boolean) {
  const ref = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (active) ref.current?.focus();
  }, [active]);
  return ref;
}

function CopyCode({ code }: { code: string }) {
  const [feedback, setFeedback] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const show = (text: string) => {
    setFeedback(text);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => setFeedback(null), COPY_FEEDBACK_MS);
  };
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error('clipboard unavailable');
      await navigator.clipboard.writeText(code);
      show('Copied');
    } catch {
      show('Copy failed');
    }
  };
  return <Button onClick={() => void copy()}>{feedback ?? 'Copy code'}</Button>;
}

function Welcome({ model }: { model: PageModel }) {
  const ref = useFocus(true);
  const m = machineWords(model.state.snapshot?.platform);
  return (
    <section class="card wizard-step" aria-labelledby="wizard-title">
      <h2 class="wizard-title" id="wizard-title">Welcome to Orvanta</h2>
      <p class="lead">A small {m.agent} that lets you safely send power actions — lock, sleep, keep-awake — to {m.this} from the web.</p>
      <ul class="list">
        <li>Lock the screen, put {m.the} to sleep, or keep it awake during a long task.</li>
        <li>No arbitrary shell, typing, clicking, or file access. The agent only runs a fixed set of named actions.</li>
        <li>Turn remote commands off or unpair {m.this} at any time from Settings or the tray menu.</li>
      </ul>
      <Buttons>
        <Button kind="primary" buttonRef={ref} onClick={() => model.wizardGetStarted()}>Get started</Button>
      </Buttons>
    </section>
  );
}

function Pair({ model }: { model: PageModel }) {
  const text = model.state.snapshot!.pairing_text;
  const code = extractPairingCode(text);
  const m = machineWords(model.state.snapshot!.platform);
  return (
    <section class="card wizard-step" aria-labelledby="wizard-title">
      <h2 class="wizard-title" id="wizard-title">{m.pairTitle}</h2>
      <p class="lead">Enter this code in the Orvanta dashboard to link {m.this} with your account.</p>
      <div class="code-block">
        {code !== null ? (
          <>
            <span class="pairing-code">{code}</span>
            <CopyCode code={code} />
          </>
        ) : (
          <span class="status-line">{text}</span>
        )}
      </div>
      <ol class="list">
        <li>Open the Orvanta dashboard in your browser.</li>
        <li>Sign in to your account.</li>
        <li>Type the 6-digit code into <em>Pair a device</em> and submit.</li>
      </ol>
      <Buttons>
        <Button kind="primary" onClick={() => model.openDashboard()}>Open dashboard</Button>
      </Buttons>
      <Hint>Waiting for the dashboard to enter this code. Settings will move on automatically when pairing completes.</Hint>
    </section>
  );
}

function Finish({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const paired = snap.paired!;
  const ref = useFocus(true);
  const m = machineWords(snap.platform);
  return (
    <section class="card wizard-step" aria-labelledby="wizard-title">
      <h2 class="wizard-title" id="wizard-title">You're set</h2>
      <p class="lead">
        Paired as <strong>{paired.display_name || paired.device_name}</strong>. A couple of optional preferences before you finish — you can change either of these later in Settings.
      </p>
      {trayHostHint(snap.platform, snap.tray_host_present) !== null && (
        <p class="hint">{trayHostHint(snap.platform, snap.tray_host_present)}</p>
      )}
      <SwitchRow
        label="Start Orvanta on login"
        hint={`Launches the tray agent automatically when you log in so the dashboard always finds ${m.this} online.`}
        checked={snap.autostart_enabled}
        onChange={(on) => void model.setSetting('autostart_enabled', on)}
      />
      <SwitchRow
        label="Accept remote commands"
        hint={snap.remote_enabled
          ? `Commands from the dashboard, CLI, and shortcuts will run on ${m.this}.`
          : `Remote commands are off. You can re-enable from the tray menu when you want ${m.this} to listen.`}
        checked={snap.remote_enabled}
        onChange={(on) => void model.setSetting('remote_enabled', on)}
      />
      <Buttons>
        <Button kind="primary" buttonRef={ref} disabled={s.finishing} onClick={() => void model.completeOnboarding()}>
          {s.finishing ? 'Finishing…' : 'Done'}
        </Button>
      </Buttons>
    </section>
  );
}

const STEP_NUMBER = { welcome: 1, pair: 2, finish: 3 } as const;

export function Wizard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const step = s.wizardStep ?? 'welcome';
  // "finish" needs a pairing; should it vanish, show the code again without moving the step back.
  const shown = step === 'finish' && !snap.paired ? 'pair' : step;
  return (
    <main class="page wizard">
      <header class="header">
        <span class="step">Step {STEP_NUMBER[shown]} of 3</span>
        <span class="version">v{snap.version}</span>
      </header>
      <ErrorBanner text={s.banner} />
      {shown === 'welcome' && <Welcome model={model} />}
      {shown === 'pair' && <Pair model={model} />}
      {shown === 'finish' && <Finish model={model} />}
    </main>
  );
}
