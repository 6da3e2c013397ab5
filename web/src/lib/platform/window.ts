/** The application window. */
import { invoke } from '$lib/bridge';

/** Starts moving the window from where the pointer is, as a press on a title bar would. */
export async function startDragging(): Promise<void> {
  await invoke('plugin:window|start_dragging');
}
