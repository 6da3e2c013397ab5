import { listen, type EventHandler, type UnlistenFn } from './transport';

/** A folder that a later start of the program named on its command line (already granted). */
export interface OpenFolderEvent {
  path: string;
}

export function onOpenFolder(handler: EventHandler<OpenFolderEvent>): Promise<UnlistenFn> {
  return listen('app://open-folder', handler);
}
