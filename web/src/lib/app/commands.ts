/** The application-level commands the interface calls directly. */
import { invoke } from '$lib/bridge';

/** Whether the program is a developer build, the only one with the web view's developer tools. */
export function hasDevtools(): boolean {
  return (globalThis as { __korvoDeveloperBuild?: boolean }).__korvoDeveloperBuild === true;
}

/** Opens the web view's developer tools (the "Support Info..." menu entry). */
export async function openDevtools(): Promise<void> {
  await invoke('open_devtools');
}
