/**
 * The progress of the one folder sync shown at a time. Each start hands out a session; a later
 * start silences every earlier session, so overlapping syncs never mix their counts.
 */
import { assert } from '@korvo/core';
import type { SyncProgressSession } from '$lib/sync/engine';
import { useTasks } from './AppTaskManager.svelte';

export type SyncPhase = 'listing' | 'syncing';
export type { SyncProgressSession };

export class SyncProgress {
  #phase = $state<SyncPhase | undefined>();
  #processed = $state(0);
  #total = $state(0);
  #folderName = $state('');
  #detail = $state('');
  // Not shown: it only tells the sessions apart.
  #generation = 0;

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
    this.#processed = 0;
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
        if (current()) this.#processed += 1;
      },
      setDetail: (text) => {
        if (current()) this.#detail = text;
      },
      finish: () => {
        if (!current()) return;
        finished = true;
        this.#phase = undefined;
        this.#processed = 0;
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
