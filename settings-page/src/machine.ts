// How the page names the computer the agent runs on: "this Mac" on macOS, as the agent's own texts do there,
// "this computer" everywhere else (the snapshot's platform tells which).

export interface MachineWords {
  /** "this Mac" / "this computer" */
  this: string;
  /** "the Mac" / "the computer" */
  the: string;
  /** "Pair this Mac" / "Pair this computer" */
  pairTitle: string;
}

export function machineWords(platform: string | undefined): MachineWords {
  const noun = platform === 'macos' ? 'Mac' : 'computer';
  return { this: `this ${noun}`, the: `the ${noun}`, pairTitle: `Pair this ${noun}` };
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
