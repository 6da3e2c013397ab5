/** How the Share and Lens buttons run their action. */
import type { App, Result } from '@korvo/core';
import { toast } from '$lib/toast';
import { MISSING_CREDENTIALS } from './upload';

/**
 * Runs an upload action: an error result becomes an error toast (a build without upload settings
 * gets one notice instead), a success calls `onSuccess`.
 * A rejection (reading, resizing, clipboard, browser) shows no toast; it is logged and the run
 * ends normally, so the caller's busy state always clears.
 */
export async function runUploadAction<T>(
  action: () => Promise<Result<T, App.Error>>,
  onSuccess: (value: T) => void,
): Promise<void> {
  let result: Result<T, App.Error>;
  try {
    result = await action();
  } catch (thrown) {
    console.warn('[item-action] failed outside the upload:', thrown);
    return;
  }
  if (result.ok) onSuccess(result.value);
  else if (result.error.type === MISSING_CREDENTIALS) notSetUp();
  else toast.error(result.error);
}

const SHARING_NOT_SET_UP =
  'Sharing is not set up in this build, so Share and Lens are not available.';

// One notice however often Share and Lens are pressed while it shows.
function notSetUp(): void {
  if (toast.toasts.some((t) => t.message === SHARING_NOT_SET_UP)) return;
  console.info(`[item-action] ${MISSING_CREDENTIALS}: no upload credentials or store`);
  toast.info(SHARING_NOT_SET_UP);
}
