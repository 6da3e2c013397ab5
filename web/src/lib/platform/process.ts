/** The application process. */
import { invoke } from '$lib/bridge';

/** Runs the installed program again in place of this one (after an update); settles only on failure. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
