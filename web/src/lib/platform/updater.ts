/** The self-updater: the release manifest is read from the configured endpoint and every archive's signature is checked by the shell before it is installed. */
import { invoke } from '$lib/bridge';

interface RawUpdate {
  version: string;
  currentVersion: string;
  notes: string;
  pubDate: string;
}

export class Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly notes: string;
  readonly pubDate: string;

  constructor(raw: RawUpdate) {
    this.version = raw.version;
    this.currentVersion = raw.currentVersion;
    this.notes = raw.notes;
    this.pubDate = raw.pubDate;
  }

  /** Downloads, verifies and installs this release; relaunch afterwards to run it. */
  async downloadAndInstall(): Promise<void> {
    await invoke('plugin:updater|download_and_install', { version: this.version });
  }
}

/** A newer release that can be installed, or null (none, or Korvo cannot replace itself where it is installed). */
export async function check(): Promise<Update | null> {
  const raw = await invoke<RawUpdate | null>('plugin:updater|check');
  return raw ? new Update(raw) : null;
}
