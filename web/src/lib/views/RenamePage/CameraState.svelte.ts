import { getCurrentTimezone } from '@korvo/core';
import { SvelteMap } from 'svelte/reactivity';
import {
  buildCamerasMap,
  firstSeenOrder,
  type CameraOverride,
  type CamerasMap,
  type RenamableItem,
} from './cameras';
import { buildKnownTimezones } from './suggestions/timezones';

/**
 * The camera groups of the photos being renamed, the user's settings for each group and the
 * target zone. The settings live as long as this state (the rename page); nothing is stored.
 */
export class CameraState {
  #overrides = new SvelteMap<string, CameraOverride>();
  #chosenTimezone = $state<string | undefined>();

  readonly #all: CamerasMap;
  readonly #timezones: string[];

  constructor(getItems: () => readonly RenamableItem[], getReferenceDate: () => Date) {
    const inFirstSeenOrder = firstSeenOrder();
    this.#all = $derived(inFirstSeenOrder(buildCamerasMap(getItems(), this.#overrides)));
    this.#timezones = $derived(buildKnownTimezones(this.#all, getReferenceDate()));
    // The default, once shown over photos, stays as if picked: the suggestions follow the
    // view's order and counts, which the page's own renames change.
    $effect.pre(() => {
      if (this.#chosenTimezone === undefined && getItems().length > 0) this.keepTarget();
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
   * The user's choice or the default kept, else the first suggested zone, else the computer's
   * zone.
   */
  get targetTimezone(): string {
    return this.#chosenTimezone ?? this.#timezones[0] ?? getCurrentTimezone();
  }

  set targetTimezone(zone: string) {
    this.#chosenTimezone = zone;
  }

  /** Keeps the zone now shown as the target, as if the user had picked it. */
  keepTarget(): void {
    this.#chosenTimezone ??= this.targetTimezone;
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
