import type { PageModel } from '../model';
import { Card, SwitchRow } from '../ui';

export function RemoteCard({ model }: { model: PageModel }) {
  const on = model.state.snapshot!.remote_enabled;
  return (
    <Card title="Remote commands">
      <SwitchRow
        label="Accept remote commands"
        hint={on
          ? 'The agent will execute commands from the dashboard, CLI, and shortcuts.'
          : 'Incoming commands are rejected with remote_disabled and pending actions skip their fire.'}
        checked={on}
        onChange={(v) => void model.setSetting('remote_enabled', v)}
      />
    </Card>
  );
}

export function StartupCard({ model }: { model: PageModel }) {
  return (
    <Card title="Startup">
      <SwitchRow
        label="Start Orvanta on login"
        hint="Launches the tray agent automatically when you log in."
        checked={model.state.snapshot!.autostart_enabled}
        onChange={(v) => void model.setSetting('autostart_enabled', v)}
      />
    </Card>
  );
}
