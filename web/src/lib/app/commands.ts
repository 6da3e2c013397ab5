/** The application-level commands the interface calls directly. */
import { invoke } from '$lib/bridge';

/** Opens the web view's developer tools (the "Support Info..." menu entry). */
export async function openDevtools(): Promise<void> {
  await invoke('open_devtools');
}
