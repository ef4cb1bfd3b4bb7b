import { useId } from 'preact/hooks';
import { canSendTicket, type PageModel, type SupportCategory } from '../model';
import { SUPPORT_EMAIL } from '../config';
import { machineWords } from '../machine';
import { Button, Buttons, Card, ErrorHint, Hint, SwitchRow, ToggleGroup } from '../ui';

const CATEGORIES: ReadonlyArray<{ value: SupportCategory; label: string }> = [
  { value: 'bug', label: 'Bug' },
  { value: 'billing', label: 'Billing' },
  { value: 'feature', label: 'Feature' },
  { value: 'account', label: 'Account' },
  { value: 'other', label: 'Other' },
];

export function SupportCard({ model }: { model: PageModel }) {
  const s = model.state;
  const f = s.support;
  const id = useId();
  const sending = f.status.kind === 'sending';
  const paired = s.snapshot!.paired != null;
  return (
    <Card title="Contact support">
      <Hint>Hit a bug or have a question? Send the Orvanta team a ticket — we reply by email to the address on your account.</Hint>
      {!paired ? (
        <Hint>
          {machineWords(s.snapshot!.platform).pairTitle} first (see <em>Pairing</em> above) to send a ticket from here. You can also email <strong>{SUPPORT_EMAIL}</strong> directly.
        </Hint>
      ) : (
        <form
          class="support-form"
          onSubmit={(e) => {
            e.preventDefault();
            void model.sendTicket();
          }}
        >
          <div class="field">
            <span class="field-label" aria-hidden="true">Category</span>
            <ToggleGroup name="Category" options={CATEGORIES} value={f.category} onChange={(category) => model.setSupportField({ category })} />
          </div>
          <div class="field">
            <label class="field-label" for={`${id}-subject`}>Subject</label>
            <input
              id={`${id}-subject`}
              class="input"
              type="text"
              maxLength={200}
              placeholder="A short summary"
              value={f.subject}
              onInput={(e) => model.setSupportField({ subject: (e.currentTarget as HTMLInputElement).value })}
            />
          </div>
          <div class="field">
            <label class="field-label" for={`${id}-message`}>Message</label>
            <textarea
              id={`${id}-message`}
              class="input"
              rows={5}
              maxLength={5000}
              placeholder="What happened? Steps to reproduce, what you expected…"
              value={f.message}
              onInput={(e) => model.setSupportField({ message: (e.currentTarget as HTMLTextAreaElement).value })}
            />
          </div>
          <SwitchRow
            label="Attach diagnostics"
            hint="Includes agent version, OS, capability checks, and recent activity — redacted (no token, keys, or command contents). Helps us debug faster."
            checked={f.attach}
            onChange={(attach) => model.setSupportField({ attach })}
          />
          <Buttons>
            <Button type="submit" kind="primary" disabled={!canSendTicket(f)}>{sending ? 'Sending…' : 'Send ticket'}</Button>
          </Buttons>
          {f.status.kind === 'sent' && <p class="hint success-text" role="status">Thanks — your ticket is in. We'll follow up by email.</p>}
          {f.status.kind === 'error' && <ErrorHint>{f.status.message}</ErrorHint>}
        </form>
      )}
    </Card>
  );
}
