import { invoke, listen, type EventHandler, type UnlistenFn } from './transport';
import type { FsChangeEvent, FsWatchError } from './types';

export async function fsWatchStart(watcherId: string, paths: readonly string[]): Promise<void> {
  await invoke('fs_watch_start', { watcherId, paths });
}

export async function fsWatchStop(watcherId: string): Promise<void> {
  await invoke('fs_watch_stop', { watcherId });
}

export function onFsChange(handler: EventHandler<FsChangeEvent>): Promise<UnlistenFn> {
  return listen('fs://change', handler);
}

export function onFsWatchError(handler: EventHandler<FsWatchError>): Promise<UnlistenFn> {
  return listen('fs://watch-error', handler);
}
