// The frame: fallback, loading, header, banners and the choice of view.

import type { PageModel } from './model';
import { connLabel } from './format';
import { browserPlatform, machineWords, trayHostHint } from './machine';
import { Banner, Button, Card, Code, ErrorBanner, Hint } from './ui';
import { Wizard } from './wizard';
import { PairingCard } from './cards/pairing';
import { RemoteCard, StartupCard } from './cards/switches';
import { SessionCard } from './cards/session';
import { LidCard } from './cards/lid';
import { ChecksCard } from './cards/checks';
import { CliCard } from './cards/cli';
import { UpdatesCard } from './cards/updates';
import { PrivacyCard, DiagnosticsCard } from './cards/diagnostics';
import { SupportCard } from './cards/support';

export function Fallback() {
  const m = machineWords(browserPlatform(typeof navigator === 'undefined' ? '' : navigator.userAgent));
  return (
    <main class="page">
      <header class="header">
        <h1 class="title">Orvanta</h1>
      </header>
      <Card title="Open from the tray menu">
        <p class="status-line">Settings aren't available here.</p>
        <Hint>
          This window relies on the desktop agent's IPC and only works when launched from <em>Orvanta → Settings…</em> in the {m.bar}.
          {' '}What you see is a development bundle opened in an ordinary browser tab, outside the desktop shell.
        </Hint>
      </Card>
    </main>
  );
}

export function Loading(props: { error: string | null }) {
  return (
    <main class="page centered">
      <p class="loading" role="status">{props.error !== null ? `Settings error: ${props.error}` : 'Loading…'}</p>
    </main>
  );
}

function CliUpdateBanner({ model }: { model: PageModel }) {
  const s = model.state;
  if (s.cli?.state !== 'needs_update') return null;
  const installing = s.cliAction.kind === 'installing';
  return (
    <Banner kind="info">
      <span>A newer <Code>orvanta</Code> CLI is available.</span>
      <Button small disabled={installing || s.cliAction.kind === 'uninstalling'} onClick={() => void model.installCli()}>
        {installing ? 'Updating…' : 'Update'}
      </Button>
    </Banner>
  );
}

function TrayHostBanner(props: { platform: string; present: boolean | null | undefined }) {
  const hint = trayHostHint(props.platform, props.present);
  return hint === null ? null : <Banner kind="info"><span>{hint}</span></Banner>;
}

function MainPage({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  return (
    <main class="page">
      <header class="header">
        <h1 class="title">Orvanta</h1>
        <span class={`badge conn-${snap.conn}`}>{connLabel(snap.conn)}</span>
        <span class="version">v{snap.version}</span>
      </header>
      <ErrorBanner text={s.banner} />
      <TrayHostBanner platform={snap.platform} present={snap.tray_host_present} />
      <CliUpdateBanner model={model} />
      <PairingCard model={model} />
      <RemoteCard model={model} />
      <StartupCard model={model} />
      <SessionCard model={model} />
      <LidCard model={model} />
      <ChecksCard model={model} />
      <CliCard model={model} />
      <UpdatesCard model={model} />
      <PrivacyCard model={model} />
      <DiagnosticsCard model={model} />
      <SupportCard model={model} />
    </main>
  );
}

export function Page({ model }: { model: PageModel }) {
  const s = model.state;
  if (!s.bridge) return <Fallback />;
  if (s.snapshot === null) return <Loading error={s.banner} />;
  if (!s.snapshot.onboarding_complete) return <Wizard model={model} />;
  return <MainPage model={model} />;
}
