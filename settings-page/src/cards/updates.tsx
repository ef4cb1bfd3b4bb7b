import type { PageModel } from '../model';
import { SITE_HOST } from '../config';
import { updateTexts } from '../machine';
import { Button, Buttons, Card, Code, ErrorHint, Hint, Row } from '../ui';

export function UpdatesCard({ model }: { model: PageModel }) {
  const s = model.state;
  const snap = s.snapshot!;
  const checking = s.update.kind === 'checking';
  const result = s.update.kind === 'result' ? s.update.result : null;
  const texts = updateTexts(snap.platform);
  return (
    <Card title="Updates">
      <Row label="Version">{snap.version}</Row>
      <Buttons>
        <Button disabled={checking} onClick={() => void model.checkForUpdates()}>
          {checking ? 'Checking…' : 'Check for updates'}
        </Button>
        {result?.update_available && (
          <Button kind="primary" onClick={() => model.openDownloadPage()}>
            {result.latest != null ? `Download v${result.latest}` : 'Download update'}
          </Button>
        )}
      </Buttons>
      {result?.update_available && (
        <Hint>
          {result.latest != null && <><strong>Version {result.latest} is available.</strong>{' '}</>}
          {result.notes ?? texts.noNotes}
        </Hint>
      )}
      {result && !result.update_available && result.error == null && <Hint>You're on the latest version.</Hint>}
      {result && result.error != null && <ErrorHint>Couldn't check for updates: {result.error}</ErrorHint>}
      <Hint>
        Orvanta checks <Code>{SITE_HOST}</Code> for newer releases. {texts.manual}
      </Hint>
    </Card>
  );
}
