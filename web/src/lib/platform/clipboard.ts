/** The system clipboard. */
import { invoke } from '$lib/bridge';

export async function writeText(text: string): Promise<void> {
  await invoke('plugin:clipboard|write_text', { text });
}
