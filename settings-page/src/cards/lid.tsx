import type { PageModel } from '../model';
import { stuckSleepDisabled } from '../model';
import { helperLabel } from '../format';
import { Button, Buttons, Card, ErrorHint, Hint, Row } from '../ui';

// Linux needs no helper: systemd-logind holds the lid switch for the agent while a session runs.
function LinuxLidCard({ state, detail }: { state: string; detail?: string | null }) {
  return (
    <Card title="Lid-closed mode">
      <Hint>
        Keep this computer awake with the lid <strong>closed</strong> — for a long job while it's on a stand or in a drawer. Ordinary keep-awake lets the lid put it to sleep; in lid-closed mode Orvanta asks systemd-logind to hold the lid switch for the duration you pick, so there is nothing to install. If the session ends while the lid is still shut, the computer goes to sleep; if the agent dies, the lid works as before on its own.
      </Hint>
      <Row label="Lid switch">{state === 'not_needed' ? 'Held by systemd-logind when needed' : state === 'checking' ? 'Checking…' : 'Unavailable'}</Row>
      {state === 'checking' ? null : state === 'not_needed' ? (
        <Hint>
          Ready. Turn on <strong>Keep awake with the lid closed</strong> under Current session above, then pick a duration to start a session.
        </Hint>
      ) : (
        <ErrorHint>{detail || 'systemd-logind did not answer, so lid-closed mode cannot start.'}</ErrorHint>
      )}
    </Card>
  );
}

export function LidCard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  if (snap.platform === 'linux') return <LinuxLidCard state={snap.lid_close_helper?.state ?? ''} detail={snap.lid_close_helper?.detail} />;
  const helper = snap.lid_close_helper ?? { state: '' };
  const state = helper.state;
  const action = s.helperAction;
  const busy = action.kind === 'installing' || action.kind === 'uninstalling';
  return (
    <Card title="Lid-closed mode">
      <Hint>
        Keep this Mac awake with the lid <strong>closed</strong> — for a long job while it's on a stand or in a drawer. Ordinary keep-awake sleeps the moment the lid shuts, so this installs a small background helper (you approve it once) that holds sleep off on AC and battery alike. It ends after the duration you pick, and if the agent dies, normal sleep is restored automatically.
      </Hint>
      <Row label="Helper">{helperLabel(state, helper.detail)}</Row>
      {(state === 'not_installed' || state === 'error' || state === 'not_found') && (
        <Buttons>
          <Button kind="primary" disabled={busy} onClick={() => void model.installHelper()}>
            {action.kind === 'installing' ? 'Setting up…' : 'Set up lid-closed mode'}
          </Button>
        </Buttons>
      )}
      {state === 'requires_approval' && (
        <>
          <Hint>
            Approve “Orvanta” in System Settings → Login Items & Extensions (macOS asks for an administrator password), then lid-closed mode is ready. If the toggle is stuck — e.g. the password dialog was dismissed or mistyped — use <strong>Reset and request again</strong> to start the approval fresh.
          </Hint>
          <Buttons>
            <Button kind="primary" disabled={busy} onClick={() => model.openSystemPane('login_items')}>Open Login Items settings</Button>
            <Button disabled={busy} onClick={() => void model.resetHelper()}>
              {action.kind === 'installing' ? 'Resetting…' : 'Reset and request again'}
            </Button>
          </Buttons>
        </>
      )}
      {state === 'installed' && (
        <>
          <Hint>
            Ready. Turn on <strong>Keep awake with the lid closed</strong> under Current session above, then pick a duration to start a session.
          </Hint>
          <Buttons>
            <Button disabled={busy} onClick={() => void model.removeHelper()}>
              {action.kind === 'uninstalling' ? 'Removing…' : 'Remove lid-closed mode'}
            </Button>
          </Buttons>
        </>
      )}
      {stuckSleepDisabled(snap) && (
        <>
          <ErrorHint>Sleep is currently disabled but no session is active — likely left from a previous run.</ErrorHint>
          <Buttons>
            <Button onClick={() => void model.clearLidClosed()}>Turn sleep back on</Button>
          </Buttons>
        </>
      )}
      {action.kind === 'error' && <ErrorHint>{action.message}</ErrorHint>}
    </Card>
  );
}
