/**
 * One native watcher per root and the queue of the changes they report. The task body watches
 * every root, rescans them once per application run, then applies the queue once a poll. An
 * ingest (drains one poll after another) counts its changes from 0 and keeps the task at work
 * until a poll finds nothing to do.
 *
 * Each root also has a lifetime, which `stopRoot` (the root is being removed) ends: its syncs,
 * rescan and drains are handed the lifetime's signal, so nothing more is written for a root
 * once it is gone, and changes that arrive for it afterwards are dropped. An ended lifetime
 * stays ended (work that read the root before its removal cannot bring it back) until the
 * root is connected again (`addRoot`).
 *
 * Nothing here is reactive: the interface sees the task's progress, not the queue.
 */
import { messageOf } from '@korvo/core';
import { query } from '$lib/db/client';
import { isAtOrBelow, isHiddenBelow } from '$lib/fs/paths';
import {
  isWatchLimitError,
  startWatching,
  toastWatchLimit,
  type StopWatching,
} from '$lib/fs/watcher';
import { syncChanges, type ChangeEvent } from '$lib/sync/engine';
import { reconcileFolders, touchedFolders } from '$lib/sync/reconcile';
import { pairUnseenMoves } from '$lib/sync/moves';
import { isFolderNow, rescanRoot } from '$lib/sync/rescan';
import { REREAD_STEP, StoredPhotosReread } from '$lib/sync/reread';
import type { TaskFn, Yield } from './types';

/** A `roots` row as the task reads it. */
export interface WatchedRoot {
  rootPath: string;
  displayName: string;
}

const ROOTS_SQL =
  'SELECT root_path, display_name, sync_cursor, last_synced_at, added_at FROM roots';

interface Queued {
  rootPath: string;
  change: ChangeEvent;
}

type StartWatching = typeof startWatching;

/** How long the task waits between drains while an ingest goes on (the task's poll interval). */
export const INGEST_POLL_MS = 1000;

/** How often a drain tells how far it has got. */
const PROGRESS_EVERY_MS = 250;

/** How often, at most, folders left without a watch by the system's limit go unsynced. */
export const UNWATCHED_SYNC_MS = 60_000;

/** The folders `byRoot` holds for a root, an empty set made the first time. */
function foldersOf(byRoot: Map<string, Set<string>>, rootPath: string): Set<string> {
  let folders = byRoot.get(rootPath);
  if (!folders) byRoot.set(rootPath, (folders = new Set()));
  return folders;
}

/**
 * The folders of the set at or below `from`, named as they are below `to` now; into another
 * set, when one is given, instead of back into their own.
 */
function renameFolders(folders: Set<string>, from: string, to: string, into = folders): void {
  for (const folder of [...folders]) {
    if (!isAtOrBelow(folder, from)) continue;
    folders.delete(folder);
    into.add(to + folder.slice(from.length));
  }
}

function readRoots(): Promise<WatchedRoot[]> {
  return query<WatchedRoot>(ROOTS_SQL, [], ['rootPath', 'displayName']);
}

/** Whether a rejection is the work being cancelled, not a failure. */
function cancelled(signal: AbortSignal, e: unknown): boolean {
  return signal.aborted && e === signal.reason;
}

export class FileWatcher {
  #stops = new Map<string, StopWatching>();
  #queue: Queued[] = [];
  // Roots whose watcher lost changes it could not name: the next drain syncs them whole.
  #lost = new Set<string>();
  // Per root, the folders that could not be watched or listed: each drain of the root's changes
  // syncs them whole again, until they can be listed or are gone.
  #unreadable = new Map<string, Set<string>>();
  // Per root, the folders the system's watch limit left without a watch (each with what is below
  // it): no event tells of them, so each drain of the root's changes syncs them whole, and so
  // does a drain due every `UNWATCHED_SYNC_MS`, until the root's watcher starts again.
  #unwatched = new Map<string, Set<string>>();
  // Per root, folders without a watch that a sync found gone: renamed, it may be, by a change
  // still to be drained, which then takes them up again under their new name.
  #vanished = new Map<string, Set<string>>();
  #unwatchedSyncedAt = 0;
  #lifetimes = new Map<string, AbortController>();
  // Starts and stops of one root run one after another, so that a stop's native call can
  // never land after the start that follows it (both use the root's path as watcher id).
  #chains = new Map<string, Promise<void>>();
  #rescanned = false;
  #reread: StoredPhotosReread;
  // The newest run of the task body: an older run that ends late leaves its watchers alone.
  #run = 0;
  #start: StartWatching;
  #now: () => number;

  constructor(start: StartWatching = startWatching, now: () => number = Date.now) {
    this.#start = start;
    this.#now = now;
    this.#reread = new StoredPhotosReread(REREAD_STEP, now);
  }

  /** The roots being watched. */
  get watching(): string[] {
    return [...this.#stops.keys()];
  }

  /** The number of changes waiting to be applied. */
  get queued(): number {
    return this.#queue.length;
  }

  /** Raised once the root is removed (`stopRoot`), until it is connected again. */
  rootSignal(rootPath: string): AbortSignal {
    return this.#lifetime(rootPath).signal;
  }

  /** A root has just been connected: a lifetime ended by an earlier removal starts afresh. */
  addRoot(rootPath: string): void {
    if (this.#lifetime(rootPath).signal.aborted)
      this.#lifetimes.set(rootPath, new AbortController());
  }

  /** (Re)starts the root's watcher; its queued changes stay. A failure is logged. */
  startRoot(rootPath: string): Promise<void> {
    const signal = this.rootSignal(rootPath);
    return this.#chain(rootPath, async () => {
      await this.#stopWatcher(rootPath);
      if (signal.aborted) return;
      // The new watcher names afresh what it cannot watch.
      this.#unwatched.delete(rootPath);
      this.#vanished.delete(rootPath);
      let stop: StopWatching;
      try {
        stop = await this.#start(
          rootPath,
          (root, changes) => {
            if (signal.aborted) return;
            for (const change of changes) this.#queue.push({ rootPath: root, change });
          },
          (root) => {
            if (!signal.aborted) this.#lost.add(root);
          },
          (root, folder, limit) => {
            if (signal.aborted || isHiddenBelow(folder, root)) return;
            foldersOf(limit ? this.#unwatched : this.#unreadable, root).add(folder);
          },
        );
      } catch (e) {
        console.warn(`[file-watcher] failed to start watching ${rootPath}: ${messageOf(e)}`);
        if (isWatchLimitError(messageOf(e))) {
          toastWatchLimit(rootPath);
          foldersOf(this.#unwatched, rootPath).add(rootPath);
        }
        return;
      }
      if (signal.aborted) await stop();
      else this.#stops.set(rootPath, stop);
    });
  }

  /**
   * For a root being removed: ends its lifetime (its running syncs write nothing more), stops
   * its watcher and drops its queued changes; another root whose path merely begins with the
   * same text keeps its own.
   */
  stopRoot(rootPath: string): Promise<void> {
    this.#lifetime(rootPath).abort();
    this.#lost.delete(rootPath);
    this.#unreadable.delete(rootPath);
    this.#unwatched.delete(rootPath);
    this.#vanished.delete(rootPath);
    return this.#chain(rootPath, async () => {
      await this.#stopWatcher(rootPath);
      this.#queue = this.#queue.filter(
        (q) => q.rootPath !== rootPath && !isAtOrBelow(q.change.item.path, rootPath),
      );
    });
  }

  /** Stops every watcher; the queue is left alone. */
  async stopAll(): Promise<void> {
    await Promise.all(
      [...this.#stops.keys()].map((root) => this.#chain(root, () => this.#stopWatcher(root))),
    );
  }

  /** The body of the "file-watcher" task. */
  createTaskFn(): TaskFn {
    return (_params, signal) => this.#body(signal);
  }

  async *#body(signal: AbortSignal): AsyncGenerator<Yield, void, void> {
    const run = ++this.#run;
    let stoppedOnAbort = false;
    const stopOnAbort = () => {
      if (stoppedOnAbort || run !== this.#run) return;
      stoppedOnAbort = true;
      void this.stopAll();
    };
    try {
      for (const root of await readRoots()) {
        if (signal.aborted) break;
        await this.startRoot(root.rootPath);
      }
      if (signal.aborted) stopOnAbort();
      else signal.addEventListener('abort', stopOnAbort, { once: true });

      this.#unwatchedSyncedAt = this.#now();
      if (!this.#rescanned) {
        this.#rescanned = true;
        const changed = await this.#rescanAll(signal);
        if (changed > 0) yield { processed: changed, total: changed };
      }
      yield;

      // The changes of the ingest going on: drains one poll after another.
      let count = 0;

      while (!signal.aborted) {
        const unwatchedDue = this.#now() - this.#unwatchedSyncedAt >= UNWATCHED_SYNC_MS;
        if (this.#queue.length === 0 && this.#lost.size === 0 && !unwatchedDue) {
          // A poll with nothing to do ends the ingest: the next one counts from 0.
          if (count > 0) {
            count = 0;
            yield { processed: 0, total: 0 };
          }
          // Between drains, the rows stored before are brought up to date a step at a time.
          if (!this.#reread.done) await this.#rereadStep();
          yield;
          continue;
        }
        // Taken in one step: a change queued from here on waits for the next drain.
        const taken = this.#queue;
        const lost = [...this.#lost];
        this.#queue = [];
        this.#lost.clear();
        // Every drain syncs the folders without a watch of the roots it touches; one that is
        // due syncs them for every root.
        const roots = new Set(taken.map((q) => q.rootPath));
        if (unwatchedDue) {
          this.#unwatchedSyncedAt = this.#now();
          for (const [root, folders] of this.#unwatched) if (folders.size > 0) roots.add(root);
        }
        const applied = yield* this.#drain(taken, roots, lost, count);
        count += applied;
        yield { processed: count, total: count };
        if (count === 0) {
          yield;
          continue;
        }
        // While changes keep coming the task stays at work between drains (sleeps, not an idle
        // wait), so the ingest shows as one piece of work from its first change to its last, and
        // the changes that arrive meanwhile count into its total.
        for (let waited = 0; waited < INGEST_POLL_MS && !signal.aborted;) {
          yield PROGRESS_EVERY_MS;
          waited += PROGRESS_EVERY_MS;
          if (this.#queue.length > 0) yield { total: count + this.#queue.length };
        }
      }
    } finally {
      signal.removeEventListener('abort', stopOnAbort);
      if (run === this.#run) await this.stopAll();
    }
  }

  /**
   * Applies the changes taken and syncs the roots that lost some, yielding the ingest's progress
   * (`before` changes done already) as rows land; answers the number applied.
   */
  async *#drain(
    taken: readonly Queued[],
    roots: ReadonlySet<string>,
    lost: readonly string[],
    before: number,
  ): AsyncGenerator<Yield, number, void> {
    const total = before + taken.length;
    let written = 0;
    const work = (async () =>
      (await this.#apply(taken, roots, (n) => (written += n))) + (await this.#resync(lost)))();
    let done = false;
    const settled = work.then(
      () => (done = true),
      () => (done = true),
    );
    yield { processed: before, total };
    while (!done) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([settled, new Promise((r) => (timer = setTimeout(r, PROGRESS_EVERY_MS)))]);
      clearTimeout(timer);
      if (!done) yield { processed: before + Math.min(written, taken.length), total };
    }
    return await work;
  }

  /** One step of the pass over the stored photos; a failure is logged, and tried again later. */
  async #rereadStep(): Promise<void> {
    try {
      await this.#reread.step();
    } catch (e) {
      console.warn(`[file-watcher] bringing stored photos up to date failed: ${messageOf(e)}`);
    }
  }

  /** Rescans every root in turn; a root that cannot be listed counts 0. */
  async #rescanAll(signal: AbortSignal): Promise<number> {
    let sum = 0;
    for (const root of await readRoots()) {
      if (signal.aborted) break;
      const lifetime = this.rootSignal(root.rootPath);
      try {
        const result = await rescanRoot(root.rootPath, lifetime);
        if (result.ok) sum += result.value;
        else console.warn(`[file-watcher] rescan failed for ${root.displayName}:`, result.error);
      } catch (e) {
        if (!cancelled(lifetime, e)) throw e;
      }
    }
    return sum;
  }

  /**
   * Applies taken changes, one batch per root, each under the root's lifetime; the changes of
   * a root removed meanwhile are dropped. Answers the number applied.
   */
  async #apply(
    taken: readonly Queued[],
    roots: ReadonlySet<string>,
    onWritten: (n: number) => void,
  ): Promise<number> {
    const byRoot = new Map<string, ChangeEvent[]>();
    for (const rootPath of roots) byRoot.set(rootPath, []);
    for (const { rootPath, change } of taken) {
      let batch = byRoot.get(rootPath);
      if (!batch) byRoot.set(rootPath, (batch = []));
      batch.push(change);
    }
    let applied = 0;
    for (const [rootPath, changes] of byRoot) {
      const lifetime = this.rootSignal(rootPath);
      if (lifetime.aborted) continue;
      try {
        const unwatched = foldersOf(this.#unwatched, rootPath);
        const vanished = foldersOf(this.#vanished, rootPath);
        // A move into or out of a folder without a watch came as its one half seen: its rows
        // move with the entry before the folders are synced.
        const paired = await pairUnseenMoves(changes, unwatched, lifetime);
        if (paired.length > 0) {
          const result = await syncChanges(paired, lifetime, onWritten);
          if (result.ok) applied += paired.length;
          else console.error('[file-watcher] applying changes failed:', result.error);
        }
        const unreadable = foldersOf(this.#unreadable, rootPath);
        // A folder without a watch goes on without one under its new name: the watcher does not
        // name it again.
        for (const { type, item, previousPath } of paired) {
          if (type !== 'rename' || previousPath === undefined || !item.isFolder) continue;
          renameFolders(unwatched, previousPath, item.path);
          renameFolders(unreadable, previousPath, item.path);
          renameFolders(vanished, previousPath, item.path, unwatched);
        }
        // Whatever the changes said, the folders they touched end equal to the disk, and so do
        // those that could not be read so far, and those without a watch.
        const touched = touchedFolders(rootPath, paired);
        for (const folder of unreadable) touched.set(folder, true);
        for (const folder of unwatched) touched.set(folder, true);
        await reconcileFolders(rootPath, touched, lifetime, unreadable);
        await this.#forgetGone(unwatched, unreadable, vanished);
      } catch (e) {
        if (!cancelled(lifetime, e)) throw e;
      }
    }
    return applied;
  }

  /** Syncs whole roots whose watcher lost changes; answers the entries written as new. */
  async #resync(roots: readonly string[]): Promise<number> {
    let added = 0;
    for (const rootPath of roots) {
      const lifetime = this.rootSignal(rootPath);
      if (lifetime.aborted) continue;
      try {
        added += await reconcileFolders(
          rootPath,
          new Map([[rootPath, true]]),
          lifetime,
          foldersOf(this.#unreadable, rootPath),
        );
      } catch (e) {
        if (!cancelled(lifetime, e)) throw e;
      }
    }
    return added;
  }

  /**
   * Takes out of both sets the folders without a watch that a sync could not list and are gone,
   * into `vanished`.
   */
  async #forgetGone(
    unwatched: Set<string>,
    unreadable: Set<string>,
    vanished: Set<string>,
  ): Promise<void> {
    for (const folder of unwatched) {
      if (!unreadable.has(folder) || (await isFolderNow(folder))) continue;
      unwatched.delete(folder);
      unreadable.delete(folder);
      vanished.add(folder);
    }
  }

  #lifetime(rootPath: string): AbortController {
    let lifetime = this.#lifetimes.get(rootPath);
    if (!lifetime) this.#lifetimes.set(rootPath, (lifetime = new AbortController()));
    return lifetime;
  }

  async #stopWatcher(rootPath: string): Promise<void> {
    const stop = this.#stops.get(rootPath);
    if (!stop) return;
    this.#stops.delete(rootPath);
    try {
      await stop();
    } catch (e) {
      console.warn(`[file-watcher] failed to stop watching ${rootPath}: ${messageOf(e)}`);
    }
  }

  #chain(rootPath: string, step: () => Promise<void>): Promise<void> {
    const previous = this.#chains.get(rootPath) ?? Promise.resolve();
    const next = previous.then(step, step);
    const tail = next.catch(() => {});
    this.#chains.set(rootPath, tail);
    void tail.then(() => {
      if (this.#chains.get(rootPath) === tail) this.#chains.delete(rootPath);
    });
    return next;
  }
}
