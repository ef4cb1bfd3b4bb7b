// How the page names the computer the agent runs on: "this Mac" on macOS, as the agent's own texts do there,
// "this computer" everywhere else (the snapshot's platform tells which).

export interface MachineWords {
  /** "this Mac" / "this computer" */
  this: string;
  /** "the Mac" / "the computer" */
  the: string;
  /** "Pair this Mac" / "Pair this computer" */
  pairTitle: string;
  /** Where the agent's icon lives: "menu bar" on macOS, the desktop's "panel" elsewhere */
  bar: string;
  /** "menu-bar agent" / "tray agent" */
  agent: string;
}

export function machineWords(platform: string | undefined): MachineWords {
  const noun = platform === 'macos' ? 'Mac' : 'computer';
  const mac = platform === 'macos';
  return {
    this: `this ${noun}`,
    the: `the ${noun}`,
    pairTitle: `Pair this ${noun}`,
    bar: mac ? 'menu bar' : 'panel',
    agent: mac ? 'menu-bar agent' : 'tray agent',
  };
}

/** How an update is installed where the agent runs: an app dragged into Applications, or a package. */
export function updateTexts(platform: string | undefined): { noNotes: string; manual: string } {
  if (platform === 'macos') {
    return {
      noNotes: 'Download the new build and replace Orvanta in your Applications folder.',
      manual: 'Updating is manual — download the new build and drag it into Applications, replacing the old one. Your pairing and settings are preserved.',
    };
  }
  return {
    noNotes: 'Download the new package from the download page and install it over the old one.',
    manual: 'Updating is manual — download the new package (.deb) from the download page and install it; it replaces the old one. Your pairing and settings are preserved.',
  };
}

/**
 * The platform a page without a snapshot (opened outside the agent) is probably shown on, from the browser's
 * own description of its system: only for words, never for behaviour.
 */
export function browserPlatform(userAgent: string): string {
  return /Macintosh|Mac OS X/.test(userAgent) ? 'macos' : 'linux';
}

/** On a desktop without a tray host: how to get the icon, in one line (null where nothing needs saying). */
export function trayHostHint(platform: string | undefined, present: boolean | null | undefined): string | null {
  if (platform === 'macos' || present !== false) return null;
  return 'This desktop shows no tray icon for Orvanta, so Settings opens when you start Orvanta from the applications menu; on GNOME, the AppIndicator extension (package gnome-shell-extension-appindicator) adds the icon.';
}
