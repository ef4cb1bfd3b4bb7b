import type { PageModel } from '../model';
import { cliStateLabel } from '../format';
import { Button, Buttons, Card, Code, ErrorHint, Hint, Row } from '../ui';

export function CliCard({ model }: { model: PageModel }) {
  const s = model.state;
  const state = s.cli?.state ?? null;
  const action = s.cliAction;
  const busy = action.kind === 'installing' || action.kind === 'uninstalling';
  const installLabel = state === 'not_installed' ? 'Install orvanta on PATH' : state === 'foreign' ? 'Replace on PATH' : null;
  // The package's own command is the package's to remove, not the page's.
  const packaged = state === 'installed' && s.cli?.packaged === true;
  const canRemove = (state === 'installed' && !packaged) || state === 'needs_update';
  return (
    <Card title="Command-line tool">
      <Hint>
        The <Code>orvanta</Code> CLI queues actions — and powers the Claude Code Stop hook — from any terminal. Installing adds a <Code>orvanta</Code> command in <Code>/usr/local/bin</Code> and asks for your password once. It stays up to date automatically.
      </Hint>
      <Row label="Status">{cliStateLabel(state)}</Row>
      {s.cli?.resolved_on_path != null && <Row label="On PATH" mono>{s.cli.resolved_on_path}</Row>}
      {(installLabel !== null || canRemove) && (
        <Buttons>
          {installLabel !== null && (
            <Button kind="primary" disabled={busy} onClick={() => void model.installCli()}>
              {action.kind === 'installing' ? 'Installing…' : installLabel}
            </Button>
          )}
          {canRemove && (
            <Button disabled={busy} onClick={() => void model.removeCli()}>
              {action.kind === 'uninstalling' ? 'Removing…' : 'Remove from PATH'}
            </Button>
          )}
        </Buttons>
      )}
      {packaged && (
        <Hint>Installed with the package: <Code>{s.cli!.resolved_on_path ?? 'orvanta'}</Code> runs this agent's CLI. Removing the package removes it.</Hint>
      )}
      {state === 'foreign' && (
        <Hint>Another <Code>orvanta</Code> is already on your PATH. Replacing it points the command at this app's bundled CLI.</Hint>
      )}
      {action.kind === 'done' && <Hint>Installed. Run <Code>orvanta status</Code> in any terminal to check it.</Hint>}
      {action.kind === 'error' && <ErrorHint>{action.message}</ErrorHint>}
    </Card>
  );
}
