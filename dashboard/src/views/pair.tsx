// "Pair a device": the six-digit code the agent shows, typed or pasted in any form.

import { useState } from 'preact/hooks';
import type { Dashboard } from '../app';
import { CODE_LENGTH, codeDigits } from '../model';
import { Button, NoticeLine } from './ui';

export function PairCard({ app }: { app: Dashboard }) {
  const s = app.state;
  const [code, setCode] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await app.claim(code)) setCode('');
  };
  return (
    <section class="card pair" aria-labelledby="pair-title">
      <h2 id="pair-title" class="card-title">Pair a device</h2>
      <form class="pair-form" onSubmit={submit}>
        <label class="field">
          <span class="field-label">Pairing code</span>
          <input
            class="input code-input"
            type="text"
            inputMode="numeric"
            autocomplete="one-time-code"
            aria-describedby="pair-hint"
            placeholder="123456"
            value={code}
            // Pasted text keeps only its digits: "482 913" and "Pairing code: 482913" both work.
            onInput={(e) => {
              const digits = codeDigits(e.currentTarget.value);
              e.currentTarget.value = digits;
              setCode(digits);
            }}
          />
        </label>
        <Button type="submit" kind="primary" disabled={s.pairBusy || code.length !== CODE_LENGTH}>Pair</Button>
      </form>
      <p class="hint" id="pair-hint">
        Orvanta shows the code on the computer, in its tray menu and in its settings window.
      </p>
      <NoticeLine notice={s.pairNotice} />
    </section>
  );
}
