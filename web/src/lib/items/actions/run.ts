/** How the Share and Lens buttons run their action. */
import type { App, Result } from '@korvo/core';
import { toast } from '$lib/toast';

/**
 * Runs an upload action: an error result becomes an error toast, a success calls `onSuccess`.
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
  else toast.error(result.error);
}
