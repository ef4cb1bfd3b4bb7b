import type { PageModel } from '../model';
import { formatDate } from '../format';
import { machineWords } from '../machine';
import { Banner, Button, Buttons, Card, Hint, Row } from '../ui';

export function PairingCard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const p = snap.paired;
  if (p) {
    return (
      <Card title="Pairing">
        <Row label="Device name">{p.device_name}</Row>
        {p.display_name && p.display_name !== p.device_name && <Row label="Display name">{p.display_name}</Row>}
        <Row label="Device ID" mono>{p.device_id}</Row>
        <Row label="Paired">{formatDate(p.paired_at)}</Row>
        {s.unpairConfirm ? (
          <>
            <Buttons>
              <Button kind="danger" disabled={s.unpairing} onClick={() => void model.confirmUnpair()}>
                {s.unpairing ? 'Unpairing…' : 'Confirm unpair'}
              </Button>
              <Button disabled={s.unpairing} onClick={() => model.cancelUnpair()}>Cancel</Button>
            </Buttons>
            <Hint>The agent will delete its local pairing record and restart. Remove the device from the web dashboard separately if you want to clear it server-side.</Hint>
          </>
        ) : (
          <Buttons>
            <Button onClick={() => model.askUnpair()}>Unpair this device…</Button>
          </Buttons>
        )}
      </Card>
    );
  }
  const notice = snap.removed_notice;
  return (
    <Card title="Pairing">
      {notice && (
        <Banner kind="warning">
          <div>
            <strong>Removed from dashboard</strong>
            <p class="banner-text">“{notice.device_label}” was removed from your Orvanta dashboard, so {machineWords(snap.platform).this} has been unpaired. Enter the code below to pair it again.</p>
          </div>
          <Button small onClick={() => void model.dismissRemovedNotice()}>Dismiss</Button>
        </Banner>
      )}
      <p class="status-line">{snap.pairing_text}</p>
      <Hint>Sign in to the dashboard and enter the code above under <em>Pair a device</em> to finish setup.</Hint>
      <Buttons>
        <Button onClick={() => model.openDashboard()}>Open dashboard</Button>
      </Buttons>
    </Card>
  );
}
