/**
 * The progress of the one folder sync shown at a time. Each start hands out a session; a later
 * start silences every earlier session, so overlapping syncs never mix their counts. The count
 * of written entries is shown at most every `PROGRESS_SHOWN_EVERY_MS`: the first step at once,
 * the ones after it together, the last always; a count that changed with every written file
 * would repaint the page for each.
 */
import { assert } from '@korvo/core';
import type { SyncProgressSession } from '$lib/sync/engine';
import { useTasks } from './AppTaskManager.svelte';

export type SyncPhase = 'listing' | 'syncing';

export const PROGRESS_SHOWN_EVERY_MS = 250;
export type { SyncProgressSession };

export class SyncProgress {
  #phase = $state<SyncPhase | undefined>();
  #processed = $state(0);
  #total = $state(0);
  #folderName = $state('');
  #detail = $state('');
  // Not shown: it only tells the sessions apart.
  #generation = 0;
  // The session's count as it is; `#processed` follows it in time.
  #count = 0;
  #shownAt = -Infinity;
  #timer: ReturnType<typeof setTimeout> | undefined;

  #show = () => {
    this.#timer = undefined;
    this.#shownAt = performance.now();
    this.#processed = this.#count;
  };

  #showSoon(): void {
    if (this.#timer !== undefined) return;
    const wait = this.#shownAt + PROGRESS_SHOWN_EVERY_MS - performance.now();
    if (wait <= 0) this.#show();
    else this.#timer = setTimeout(this.#show, wait);
  }

  #reset(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#shownAt = -Infinity;
    this.#count = 0;
    this.#processed = 0;
  }

  /** Absent when no sync is shown; "listing" after a start, "syncing" once a total is known. */
  get phase(): SyncPhase | undefined {
    return this.#phase;
  }

  get active(): boolean {
    return this.#phase !== undefined;
  }

  /** Entries written so far. */
  get processed(): number {
    return this.#processed;
  }

  /** Entries to write, as known so far. */
  get total(): number {
    return this.#total;
  }

  /** The name given at the start: a root's display name or a folder's path. */
  get folderName(): string {
    return this.#folderName;
  }

  /** The subfolder a deep sync is in, else empty. */
  get detail(): string {
    return this.#detail;
  }

  /** Shows a new sync; the sessions of earlier ones stop having any effect. */
  start(folderName: string): SyncProgressSession {
    const generation = ++this.#generation;
    this.#reset();
    this.#total = 0;
    this.#folderName = folderName;
    this.#detail = '';
    this.#phase = 'listing';
    let finished = false;
    const current = () => !finished && generation === this.#generation;
    return {
      addTotal: (count) => {
        if (!current()) return;
        this.#phase = 'syncing';
        this.#total += count;
      },
      increment: () => {
        if (!current()) return;
        this.#count += 1;
        this.#showSoon();
      },
      setDetail: (text) => {
        if (current()) this.#detail = text;
      },
      finish: () => {
        if (!current()) return;
        finished = true;
        this.#phase = undefined;
        this.#reset();
        this.#total = 0;
        this.#folderName = '';
        this.#detail = '';
      },
    };
  }
}

/** The application's sync progress, from a component below the tasks context. */
export function useSyncProgress(): SyncProgress {
  const progress = useTasks().syncProgress;
  assert(progress instanceof SyncProgress, 'the tasks context has no sync progress');
  return progress;
}
