import { invoke } from '$lib/bridge';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface StoreLoadOptions {
  /** Values the store starts from; the file's members are laid over them. */
  defaults?: Record<string, unknown>;
  /** Whether the store writes its file by itself shortly after each change (default true). */
  autoSave?: boolean;
}

/**
 * A JSON key-value file of the shell's store plugin, by a name relative to the data directory.
 *
 * Calls are sent one at a time, in the order they were made: the native side runs IPC calls
 * in parallel, so two writes of the same key sent together could land in either order.
 */
export class StoreFile {
  readonly path: string;
  #last: Promise<unknown> = Promise.resolve();

  private constructor(path: string) {
    this.path = path;
  }

  /** Opens the store; a missing or unreadable file counts as empty. */
  static async load(path: string, options: StoreLoadOptions = {}): Promise<StoreFile> {
    await invoke('plugin:store|load', { path, ...options });
    return new StoreFile(path);
  }

  #call<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    const run = () => invoke<T>(`plugin:store|${op}`, { path: this.path, ...args });
    const result = this.#last.then(run, run);
    this.#last = result.catch(() => undefined);
    return result;
  }

  entries(): Promise<[string, Json][]> {
    return this.#call('entries');
  }

  set(key: string, value: unknown): Promise<void> {
    return this.#call('set', { key, value });
  }

  clear(): Promise<void> {
    return this.#call('clear');
  }
}
