import { getCurrentTimezone } from '@korvo/core';
import { SvelteMap } from 'svelte/reactivity';
import {
  buildCamerasMap,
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
    this.#all = $derived(buildCamerasMap(getItems(), this.#overrides));
    this.#timezones = $derived(buildKnownTimezones(this.#all, getReferenceDate()));
  }

  get all(): CamerasMap {
    return this.#all;
  }

  /** The suggested target zones; the first is the default. */
  get timezones(): string[] {
    return this.#timezones;
  }

  /** The user's choice, else the first suggested zone, else the computer's zone. */
  get targetTimezone(): string {
    return this.#chosenTimezone ?? this.#timezones[0] ?? getCurrentTimezone();
  }

  set targetTimezone(zone: string) {
    this.#chosenTimezone = zone;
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
