import { getCurrentTimezone } from '@korvo/core';
import { SvelteMap } from 'svelte/reactivity';
import {
  buildCamerasMap,
  type CameraOverride,
  type CamerasMap,
  type RenamableItem,
} from './cameras';
import { RenameMemory } from './memory.svelte';
import { buildKnownTimezones } from './suggestions/timezones';

/**
 * The camera groups of the photos being renamed, the user's settings for each group and the
 * target zone. The settings live as long as this state (the rename page); the zone is kept in
 * the page's memory.
 */
export class CameraState {
  #overrides = new SvelteMap<string, CameraOverride>();
  readonly #memory: RenameMemory;
  readonly #all: CamerasMap;
  readonly #timezones: string[];

  constructor(
    getItems: () => readonly RenamableItem[],
    getReferenceDate: () => Date,
    memory: RenameMemory = new RenameMemory(),
  ) {
    this.#memory = memory;
    // Cards keep the order first seen: the page's own renames re-sort the view.
    this.#all = $derived(memory.inFirstSeenOrder(buildCamerasMap(getItems(), this.#overrides)));
    this.#timezones = $derived(buildKnownTimezones(this.#all, getReferenceDate()));
    // The default, once shown over photos, stays as if picked: the suggestions follow the
    // view's order and counts, which the page's own renames change.
    $effect.pre(() => {
      if (this.#memory.zone === undefined && getItems().length > 0) this.keepTarget();
    });
  }

  get all(): CamerasMap {
    return this.#all;
  }

  /** The suggested target zones; the first is the default. */
  get timezones(): string[] {
    return this.#timezones;
  }

  /**
   * The user's choice or the default kept, else the zone last confirmed, else the first
   * suggested zone, else the computer's zone.
   */
  get targetTimezone(): string {
    return (
      this.#memory.zone ?? this.#memory.confirmedZone ?? this.#timezones[0] ?? getCurrentTimezone()
    );
  }

  set targetTimezone(zone: string) {
    this.#memory.zone = zone;
  }

  /** Keeps the zone now shown as the target, as if the user had picked it. */
  keepTarget(): void {
    if (this.#memory.zone === undefined) this.#memory.zone = this.targetTimezone;
  }

  /** A batch starts in the zone shown: it stays, and becomes the next visit's default. */
  confirmTarget(): void {
    this.#memory.confirmZone(this.targetTimezone);
  }

  setCameraEnabled(key: string, enabled: boolean): void {
    const current = this.#overrides.get(key);
    this.#overrides.set(key, { enabled, clockDelta: current?.clockDelta });
  }

  /** Minutes added to the group's capture times; undefined removes the correction. */
  setCameraClockDelta(key: string, clockDelta: number | undefined): void {
    const current = this.#overrides.get(key);
    this.#overrides.set(key, { enabled: current?.enabled ?? true, clockDelta });
  }
}
