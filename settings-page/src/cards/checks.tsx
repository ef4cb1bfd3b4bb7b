import type { PageModel } from '../model';
import { buildChecks, CHECK_ACTION_LABELS, STATUS_ICON, type CheckActionKind } from '../checks';
import { Button, Card, TextWithCode } from '../ui';

const HELPER_ACTIONS: ReadonlyArray<CheckActionKind> = ['install_helper', 'reset_helper'];

export function ChecksCard({ model }: { model: PageModel }) {
  const s = model.state;
  const checks = buildChecks(s.snapshot!);
  const helperBusy = s.helperAction.kind === 'installing' || s.helperAction.kind === 'uninstalling';
  return (
    <Card title="Security checks">
      <ul class="checks">
        {checks.map((c) => {
          const icon = STATUS_ICON[c.status];
          return (
            <li key={c.key} class={`check check-${c.status}`} data-check={c.key}>
              <div class="check-head">
                <span class={`check-icon ${c.status}`} role="img" aria-label={icon.name}>{icon.glyph}</span>
                <span class="check-label">{c.label}</span>
                <span class="check-detail">{c.detail}</span>
              </div>
              {c.guidance !== undefined && (
                <p class="hint check-guidance"><TextWithCode text={c.guidance} /></p>
              )}
              {c.actions.length > 0 && (
                <div class="buttons check-actions">
                  {c.actions.map((a) => (
                    <Button
                      key={a}
                      small
                      disabled={s.checkBusy.includes(a) || (helperBusy && HELPER_ACTIONS.includes(a))}
                      onClick={() => void model.runCheckAction(a)}
                    >
                      {CHECK_ACTION_LABELS[a]}
                    </Button>
                  ))}
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
