// Signed out: sign in, create an account, or (where the project sends e-mail) have a link e-mailed.

import { useState } from 'preact/hooks';
import type { Dashboard } from '../app';
import { Button, NoticeLine, ToggleGroup } from './ui';

type Mode = 'sign_in' | 'sign_up';

const MODES = [
  { value: 'sign_in', label: 'Sign in' },
  { value: 'sign_up', label: 'Create account' },
] as const;

export function AuthCard({ app }: { app: Dashboard }) {
  const s = app.state;
  const [mode, setMode] = useState<Mode>('sign_in');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const submit = (e: Event) => {
    e.preventDefault();
    void (mode === 'sign_in' ? app.signIn(email, password) : app.signUp(email, password));
  };
  const title = mode === 'sign_in' ? 'Sign in' : 'Create account';
  return (
    <section class="card auth" aria-labelledby="auth-title">
      <h2 id="auth-title" class="card-title">{title}</h2>
      <p class="lead">Lock, sleep or keep awake your computers from wherever you are.</p>
      <ToggleGroup name="Account" options={MODES} value={mode} onChange={setMode} />
      <form class="form" onSubmit={submit}>
        <label class="field">
          <span class="field-label">E-mail</span>
          <input
            class="input"
            type="email"
            name="email"
            autocomplete="email"
            required
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field-label">Password</span>
          <input
            class="input"
            type="password"
            name="password"
            autocomplete={mode === 'sign_in' ? 'current-password' : 'new-password'}
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <div class="buttons">
          <Button type="submit" kind="primary" disabled={s.authBusy}>{title}</Button>
          {s.magicLink && mode === 'sign_in' && (
            <Button disabled={s.authBusy} onClick={() => void app.sendLink(email)}>E-mail me a link</Button>
          )}
        </div>
      </form>
      <NoticeLine notice={s.authNotice} />
    </section>
  );
}
