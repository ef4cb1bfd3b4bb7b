// The frame: header, the signed-out card, or the signed-in page with pairing and the computers.

import type { Dashboard } from '../app';
import { sortDevices } from '../model';
import { AuthCard } from './auth';
import { DeviceCard } from './device';
import { PairCard } from './pair';
import { Button, NoticeLine } from './ui';

function Header({ app }: { app: Dashboard }) {
  const auth = app.state.auth;
  return (
    <header class="top">
      <h1 class="brand">Orvanta</h1>
      {auth.kind === 'signed_in' && (
        <div class="account">
          <span class="account-email">{auth.owner.email}</span>
          <Button small onClick={() => void app.signOut()}>Sign out</Button>
        </div>
      )}
    </header>
  );
}

function EmptyState() {
  return (
    <div class="card empty">
      <h3 class="empty-title">No computers yet</h3>
      <p>
        Install Orvanta on a computer and start it. It shows a six-digit pairing code in its tray menu and in its
        settings window: enter that code under “Pair a device” above, and the computer appears here.
      </p>
    </div>
  );
}

function Computers({ app }: { app: Dashboard }) {
  const devices = app.state.devices;
  return (
    <section class="computers" aria-labelledby="computers-title">
      <h2 class="section-title" id="computers-title">Your computers</h2>
      {devices === null ? (
        <p class="hint" role="status">Loading…</p>
      ) : devices.length === 0 ? (
        <EmptyState />
      ) : (
        sortDevices(devices).map((d) => <DeviceCard key={d.id} app={app} device={d} />)
      )}
    </section>
  );
}

export function Page({ app }: { app: Dashboard }) {
  const s = app.state;
  return (
    <div class="page">
      <Header app={app} />
      <main>
        {s.auth.kind === 'starting' && <p class="hint" role="status">Loading…</p>}
        {s.auth.kind === 'signed_out' && <AuthCard app={app} />}
        {s.auth.kind === 'signed_in' && (
          <>
            {s.loadError !== null && <p class="banner" role="alert">Couldn’t refresh: {s.loadError}</p>}
            <NoticeLine notice={s.pageNotice} />
            <PairCard app={app} />
            <Computers app={app} />
          </>
        )}
      </main>
    </div>
  );
}

/** The build has no backend settings and config.json is missing or wrong. */
export function ConfigError({ message }: { message: string }) {
  return (
    <div class="page">
      <header class="top"><h1 class="brand">Orvanta</h1></header>
      <main>
        <section class="card" aria-labelledby="config-title">
          <h2 class="card-title" id="config-title">This dashboard is not set up</h2>
          <p role="alert">{message}</p>
          <p class="hint">
            Build it with VITE_SUPABASE_URL and VITE_SUPABASE_ANON_KEY, or put a config.json beside index.html.
          </p>
        </section>
      </main>
    </div>
  );
}
