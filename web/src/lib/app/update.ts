/**
 * The once-per-start check for a newer version. The check itself never bothers the user: no
 * network or a bad manifest simply means no notice. Once the user has asked to install, a
 * failure is shown, since the application then keeps running the old version.
 */
import { messageOf } from '@korvo/core';
import { toast } from '$lib/toast';
import { branding } from './config';

/** An update the updater found; installing it verifies the archive's signature first. */
export interface AvailableUpdate {
  readonly version: string;
  downloadAndInstall(): Promise<void>;
}

export interface Updater {
  /** Resolves to the available update, or nothing when this version is current. */
  check(): Promise<AvailableUpdate | null | undefined>;
  relaunch(): Promise<void>;
}

async function install(update: AvailableUpdate, updater: Updater): Promise<void> {
  toast.status('Downloading update…');
  try {
    await update.downloadAndInstall();
  } catch (e) {
    toast.error({ type: 'app/update_failed', message: 'Update failed', cause: messageOf(e) });
    return;
  }
  toast.status('Restarting…');
  try {
    await updater.relaunch();
  } catch (e) {
    toast.error({
      type: 'app/relaunch_failed',
      message: `The update is installed, but ${branding.product} could not restart`,
      cause: messageOf(e),
    });
  }
}

/** Offers an available update through a notice with "Install"; always fulfils. */
export async function checkForUpdate(updater: Updater): Promise<void> {
  try {
    const update = await updater.check();
    if (!update) return;
    toast.info(
      `${branding.product} v${update.version} is available. Click Install to update and restart.`,
      {
        timeout: undefined,
        actions: [{ label: 'Install', handler: () => void install(update, updater) }],
      },
    );
  } catch {
    // Offline, no answer or a malformed manifest: try again at the next start.
  }
}
