import { parseISOInZone, type App } from '@korvo/core';
import { SvelteMap } from 'svelte/reactivity';
import type { Item } from '$lib/db/photo-columns';
import type { RenameResult } from '$lib/items/types';
import type { PreferencesManager } from '$lib/preferences';
import { CameraState } from './CameraState.svelte';
import {
  buildCameraStatuses,
  enabledItems,
  isRenamable,
  readyItemsOf,
  type CameraStatus,
  type RenamableItem,
  type RenameOptions,
} from './cameras';
import { buildSuggestionsMap, type SuggestionsMap } from './suggestions/map';

/** The outcome of each attempted rename, by the photo's path before it. */
export type RenameResultsMap = SvelteMap<string, App.Result<RenameResult>>;

/**
 * The earliest capture time (the smallest text: the stored form sorts by time), read as a wall
 * time like every capture time; now when there is none to read.
 */
export function computeReferenceDate(items: readonly RenamableItem[]): Date {
  let earliest: string | undefined;
  for (const item of items)
    if (earliest === undefined || item.takenAt < earliest) earliest = item.takenAt;
  const read = earliest === undefined ? undefined : parseISOInZone(earliest, 'UTC');
  if (read) return read;
  // The smallest text is unreadable: take the earliest of the readable ones.
  let best: Date | undefined;
  for (const item of items) {
    const d = parseISOInZone(item.takenAt, 'UTC');
    if (d && (!best || d < best)) best = d;
  }
  return best ?? new Date();
}

/**
 * The model of the rename page: from the view's items to the renamable ones, their camera
 * groups and statuses, the photos that are ready and the name each of them is to get.
 */
export class RenameState {
  readonly #preferences: Pick<PreferencesManager, 'get' | 'set'>;

  /** Whether machine tokens are removed; on each time the page opens. */
  cleanup = $state(true);
  /** Filled by the rename execution; lives as long as the page. */
  readonly results: RenameResultsMap = new SvelteMap();
  readonly cameras: CameraState;

  readonly #renamable: RenamableItem[];
  readonly #referenceDate: Date;
  readonly #options: RenameOptions;
  readonly #statuses: Map<string, CameraStatus>;
  readonly #items: RenamableItem[];
  readonly #readyItems: RenamableItem[];
  readonly #suggestions: SuggestionsMap;
  readonly #errorCount: number;

  constructor(
    getItems: () => readonly Item[],
    preferences: Pick<PreferencesManager, 'get' | 'set'>,
  ) {
    this.#preferences = preferences;
    this.#renamable = $derived(getItems().filter(isRenamable));
    this.#referenceDate = $derived(computeReferenceDate(this.#renamable));
    this.cameras = new CameraState(
      () => this.#renamable,
      () => this.#referenceDate,
    );
    this.#options = $derived({
      template: this.template,
      cleanup: this.cleanup,
      targetTimezone: this.cameras.targetTimezone,
      referenceDate: this.#referenceDate,
    });
    this.#statuses = $derived(buildCameraStatuses(this.cameras.all, this.#options));
    this.#items = $derived(enabledItems(this.#renamable, this.cameras.all));
    this.#readyItems = $derived(readyItemsOf(this.#items, this.#statuses));
    this.#suggestions = $derived(
      buildSuggestionsMap(this.#readyItems, this.cameras.all, this.#options),
    );
    this.#errorCount = $derived([...this.results.values()].filter((result) => !result.ok).length);
  }

  /** The date template: the persisted preference. */
  get template(): string {
    return this.#preferences.get('renameTemplate');
  }

  set template(template: string) {
    this.#preferences.set('renameTemplate', template);
  }

  get options(): RenameOptions {
    return this.#options;
  }

  /** The view's items that have a camera and a capture time, in the view's order. */
  get renamableItems(): RenamableItem[] {
    return this.#renamable;
  }

  get referenceDate(): Date {
    return this.#referenceDate;
  }

  /** Status of each camera group, by key. */
  get statuses(): ReadonlyMap<string, CameraStatus> {
    return this.#statuses;
  }

  /** Renamable items of enabled groups. */
  get items(): RenamableItem[] {
    return this.#items;
  }

  /** Items whose group is not in error. */
  get readyItems(): RenamableItem[] {
    return this.#readyItems;
  }

  get blockedCount(): number {
    return this.#items.length - this.#readyItems.length;
  }

  get suggestions(): SuggestionsMap {
    return this.#suggestions;
  }

  get errorCount(): number {
    return this.#errorCount;
  }

  get hasErrors(): boolean {
    return this.#errorCount > 0;
  }
}
