/** Message boxes and the folder picker of the window shell. */
import { invoke } from '$lib/bridge';

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

export interface OpenFolderOptions {
  /** Only folders can be picked. */
  directory: true;
  /** Grants the picked folder, with everything below it, to the file-system scope (kept across restarts). */
  recursive?: boolean;
  title?: string;
  defaultPath?: string;
}

function messageArgs(message: string, options?: MessageOptions | string) {
  const o = typeof options === 'string' ? { title: options } : (options ?? {});
  return { message, ...o };
}

/** The system folder picker: the folder's path, or null when cancelled. */
export function open(options: OpenFolderOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', { ...options });
}

/** A Yes/No question; true for Yes. A plain string as options is the title. */
export function ask(message: string, options?: MessageOptions | string): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|ask', messageArgs(message, options));
}

/** An OK/Cancel question; true for OK. */
export function confirm(message: string, options?: MessageOptions | string): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|confirm', messageArgs(message, options));
}

/** A message with an OK button; resolves once it is closed. */
export async function message(message: string, options?: MessageOptions | string): Promise<void> {
  await invoke('plugin:dialog|message', messageArgs(message, options));
}
