// A computer's command history (newest first, live) and the support tickets it sent (read-only).

import { useState } from 'preact/hooks';
import type { Dashboard } from '../app';
import { actionText, agoText, commandRow, dateTime, platformLabel, STATE_LABELS, shownState } from '../model';
import type { Command, Ticket } from '../types';
import { Button, Time } from './ui';

/** Rows shown before "Show all". */
export const HISTORY_SHOWN = 8;

/** The newest command's state, read out when it changes, not only when it is looked at. */
function latestText(commands: readonly Command[], now: number): string {
  const c = commands.find((x) => x.action !== 'cancel_pending_lock');
  return c ? `${actionText(c)}: ${STATE_LABELS[shownState(c, now)]}` : '';
}

export function History({ app, deviceId }: { app: Dashboard; deviceId: string }) {
  const s = app.state;
  const commands = s.commands[deviceId] ?? [];
  const [all, setAll] = useState(false);
  const shown = all ? commands : commands.slice(0, HISTORY_SHOWN);
  const titleId = `history-${deviceId}`;
  return (
    <div class="history" role="group" aria-labelledby={titleId}>
      <h3 class="group-title" id={titleId}>History</h3>
      <p class="sr-only" aria-live="polite">{latestText(commands, s.now)}</p>
      {commands.length === 0 ? (
        <p class="hint">No commands yet.</p>
      ) : (
        <table class="history-table">
          <thead>
            <tr><th scope="col">Action</th><th scope="col">When</th><th scope="col">State</th></tr>
          </thead>
          <tbody>
            {shown.map((c) => {
              const row = commandRow(c, s.now);
              const cancelling = app.isCancelling(deviceId, c.id);
              return (
                <tr key={c.id} data-state={row.state}>
                  <td class="h-action">{row.action}</td>
                  <td class="h-when"><Time iso={row.created} title={dateTime(row.created)}>{agoText(row.created, s.now)}</Time></td>
                  <td class="h-state">
                    <span class={`state state-${row.state}`}>{row.label}</span>
                    {row.detail !== null && <span class="h-detail">{row.detail}</span>}
                    {row.cancellable && (
                      <Button
                        kind="link"
                        small
                        disabled={cancelling}
                        label={cancelling ? `Cancelling ${row.action}` : `Cancel ${row.action}`}
                        onClick={() => void app.cancel(deviceId, c.id)}
                      >
                        {cancelling ? 'Cancelling…' : 'Cancel'}
                      </Button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {commands.length > HISTORY_SHOWN && (
        <Button kind="link" small onClick={() => setAll(!all)}>
          {all ? 'Show fewer' : `Show all ${commands.length}`}
        </Button>
      )}
    </div>
  );
}

function TicketItem({ t, now }: { t: Ticket; now: number }) {
  return (
    <li class="ticket">
      <div class="ticket-head">
        <span class="ticket-subject">{t.subject}</span>
        <span class="badge">{t.category}</span>
      </div>
      <p class="ticket-message">{t.message}</p>
      <p class="hint">
        <Time iso={t.created_at} title={dateTime(t.created_at)}>{agoText(t.created_at, now)}</Time>
        {` · Orvanta ${t.app_version} on ${platformLabel(t.platform)}`}
      </p>
    </li>
  );
}

export function Tickets({ app, deviceId }: { app: Dashboard; deviceId: string }) {
  const s = app.state;
  const open = s.ui[deviceId]?.ticketsOpen ?? false;
  const list = s.tickets[deviceId];
  return (
    <details
      class="tickets"
      open={open}
      onToggle={(e) => void app.toggleTickets(deviceId, (e.currentTarget as HTMLDetailsElement).open)}
    >
      <summary class="group-title">Support tickets</summary>
      {list === undefined || list === null ? (
        <p class="hint">Loading…</p>
      ) : list.length === 0 ? (
        <p class="hint">This computer has sent no support tickets.</p>
      ) : (
        <ul class="ticket-list">{list.map((t) => <TicketItem key={t.id} t={t} now={s.now} />)}</ul>
      )}
    </details>
  );
}
