import type { PageModel } from '../model';
import { fileName, formatFileSize, platformLabel } from '../format';
import { Button, Buttons, Card, Code, ErrorHint, Hint, Row, SwitchRow } from '../ui';

export function PrivacyCard({ model }: { model: PageModel }) {
  return (
    <Card title="Privacy">
      <SwitchRow
        label="Share anonymous usage analytics"
        hint="Helps improve Orvanta by sending anonymous app events (launches, feature use) tied to a random local id — never your email, device name, or any command details. Turn this off to send nothing."
        checked={model.state.snapshot!.analytics_enabled}
        onChange={(v) => void model.setSetting('analytics_enabled', v)}
      />
    </Card>
  );
}

export function DiagnosticsCard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const ex = s.exportState;
  return (
    <Card title="Diagnostics">
      <Row label="Platform">{platformLabel(snap.platform)}</Row>
      <Row label="Agent version">{snap.version}</Row>
      <Row label="Dashboard" mono>{snap.dashboard_url}</Row>
      <Row label="Data folder" mono>{snap.data_dir}</Row>
      <Buttons>
        <Button kind="primary" disabled={ex.kind === 'exporting'} onClick={() => void model.exportDiagnostics()}>
          {ex.kind === 'exporting' ? 'Exporting…' : 'Export diagnostics'}
        </Button>
        <Button onClick={() => model.openDataDir()}>Open data folder</Button>
        <Button onClick={() => model.openDashboard()}>Open dashboard</Button>
      </Buttons>
      {ex.kind === 'done' && (
        <Hint>Saved <Code>{fileName(ex.result.path)}</Code> ({formatFileSize(ex.result.bytes)}) and {snap.platform === 'macos' ? 'revealed in Finder' : 'its folder opened'}.</Hint>
      )}
      {ex.kind === 'error' && <ErrorHint>Export failed: {ex.message}</ErrorHint>}
      <Hint>
        The bundle includes agent version, OS, capability checks, recent entries from <Code>events.log</Code>, and pairing metadata. The device token, Supabase anon key, and command payloads are excluded or replaced with <Code>[redacted]</Code> — safe to attach to a bug report.
      </Hint>
    </Card>
  );
}
