/** Opening URLs and files with the system's default applications. */
import { invoke } from '$lib/bridge';

/** Opens an http, https, mailto or tel URL with its default handler. */
export async function openUrl(url: string | URL): Promise<void> {
  await invoke('plugin:opener|open_url', { url: String(url) });
}

/** Opens a file with its default application (paths below the home folder, the data folder and the roots). */
export async function openPath(path: string): Promise<void> {
  await invoke('plugin:opener|open_path', { path });
}

/** Shows the item in the file manager (or opens the folder that holds it). */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke('plugin:opener|reveal_item_in_dir', { path });
}
