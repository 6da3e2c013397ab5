// Resetting all application data: a warning question, then the command that deletes the data
// and ends the process.
import { invoke } from '$lib/bridge';
import { ask } from '$lib/platform/dialog';
import { toast } from '$lib/toast';

export const RESET_TITLE = 'Reset Korvo Data';
export const RESET_MESSAGE =
  'This will reset all Korvo data (photo database, cached thumbnails, and preferences). ' +
  'Your original photos will not be affected.\n\nThe app will close. This cannot be undone.';

/** Where a failed reset is told: a toast, or (on the start-up failure page) the page itself. */
export type ResetFailure = (message: string) => void;

export async function resetAppData(
  onFailure: ResetFailure = (message) => toast.error(message),
): Promise<void> {
  const confirmed = await ask(RESET_MESSAGE, { title: RESET_TITLE, kind: 'warning' });
  if (!confirmed) return;
  // On success the process ends without a reply, so nothing waits on it; a failure may leave
  // part of the data gone while the program keeps running, so it is shown.
  invoke('reset_app_data').catch((e: unknown) =>
    onFailure(`Failed to reset Korvo data: ${typeof e === 'string' ? e : String(e)}`),
  );
}
