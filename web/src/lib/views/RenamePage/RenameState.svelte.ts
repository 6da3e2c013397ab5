import { messageOf, parseISOInZone, Result, type App } from '@korvo/core';
import pLimit from 'p-limit';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { RENAME_CONCURRENCY } from '$lib/app/config';
import type { Item } from '$lib/db/photo-columns';
import type { Source } from '$lib/items/Source.svelte';
import type { RenameResult } from '$lib/items/types';
import type { PreferencesManager } from '$lib/preferences';
import { CameraState } from './CameraState.svelte';
import {
  buildCameraStatuses,
  cameraKey,
  enabledItems,
  isRenamable,
  readyItemsOf,
  renameSettings,
  targetOffsetOf,
  type CameraStatus,
  type RenamableItem,
  type RenameOptions,
} from './cameras';
import { buildSuggestionsMap, type SuggestionsMap } from './suggestions/map';

/** The outcome of each attempted rename, by the photo's path before it. */
export type RenameResultsMap = SvelteMap<string, App.Result<RenameResult>>;

/** The two data-source operations a batch uses. */
export type RenameSource = Pick<Source, 'renameRaw' | 'refresh'>;

/** The error of a rename whose file moved but whose row could not follow. */
export const RENAME_FAILED = 'fs/rename_failed';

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
 * Results by old path and, for renamed photos, by new path too. The map holds them in the order
 * they came, so a photo renamed twice (or renamed, then failed) shows its latest outcome.
 */
function resultsByPath(
  results: ReadonlyMap<string, App.Result<RenameResult>>,
): Map<string, App.Result<RenameResult>> {
  const byPath = new Map<string, App.Result<RenameResult>>();
  for (const [oldPath, result] of results) {
    byPath.set(oldPath, result);
    if (result.ok) byPath.set(result.value.path, result);
  }
  return byPath;
}

/**
 * The model of the rename page: from the view's items to the renamable ones, their camera
 * groups and statuses, the photos that are ready and the name each of them is to get.
 */
export class RenameState {
  readonly #preferences: Pick<PreferencesManager, 'get' | 'set'>;
  readonly #source: RenameSource;

  /** Whether machine tokens are removed; on each time the page opens. */
  cleanup = $state(true);
  /** Filled by the rename execution; lives as long as the page. */
  readonly results: RenameResultsMap = new SvelteMap();
  readonly cameras: CameraState;
  /** A batch is under way. */
  renaming = $state(false);
  /** Renames the running batch counts towards: its photos and the earlier results. */
  renameTotal = $state(0);
  // One per batch, so a stopped batch stays stopped while a new one runs.
  #stop: { stopped: boolean } = { stopped: false };

  // The settings each photo renamed here got its name under, by its new path.
  readonly #renamedUnder = new SvelteMap<string, string>();
  // The view's items whose files this page moved: until the view re-queries they stand for
  // files that are no longer there.
  readonly #movedAway = new SvelteSet<Item>();
  // The earliest capture time this page has seen: photos that leave the view after their
  // rename (a search they no longer match) must not move the target offset of the others.
  #earliestSeen: Date | undefined;

  readonly #renamable: RenamableItem[];
  readonly #referenceDate: Date;
  readonly #options: RenameOptions;
  readonly #statuses: Map<string, CameraStatus>;
  readonly #items: RenamableItem[];
  readonly #readyItems: RenamableItem[];
  readonly #toRename: RenamableItem[];
  readonly #suggestions: SuggestionsMap;
  readonly #errorCount: number;
  readonly #resultsByPath: Map<string, App.Result<RenameResult>>;

  constructor(
    getItems: () => readonly Item[],
    preferences: Pick<PreferencesManager, 'get' | 'set'>,
    source: RenameSource,
  ) {
    this.#preferences = preferences;
    this.#source = source;
    this.#renamable = $derived(getItems().filter(isRenamable));
    this.#referenceDate = $derived(this.#keepEarliest(this.#renamable));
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
    this.#toRename = $derived(this.#notYetRenamed(this.#readyItems));
    this.#suggestions = $derived(
      buildSuggestionsMap(this.#toRename, this.cameras.all, this.#options),
    );
    this.#errorCount = $derived([...this.results.values()].filter((result) => !result.ok).length);
    this.#resultsByPath = $derived(resultsByPath(this.results));
  }

  #keepEarliest(items: readonly RenamableItem[]): Date {
    if (items.length === 0) return this.#earliestSeen ?? new Date();
    const earliest = computeReferenceDate(items);
    if (!this.#earliestSeen || earliest < this.#earliestSeen) this.#earliestSeen = earliest;
    return this.#earliestSeen;
  }

  /** The settings a photo's suggestion is computed under now. */
  #settingsOf(item: RenamableItem, targetOffset: number): string | undefined {
    const camera = this.cameras.all.get(cameraKey(item));
    return camera && renameSettings(item, camera, this.#options, targetOffset);
  }

  /** Leaves out the photos this page renamed under the settings in force now, or moved away. */
  #notYetRenamed(items: readonly RenamableItem[]): RenamableItem[] {
    if (this.#renamedUnder.size === 0 && this.#movedAway.size === 0) return [...items];
    const target = targetOffsetOf(this.#options);
    return items.filter((item) => {
      if (this.#movedAway.has(item)) return false;
      const under = this.#renamedUnder.get(item.path);
      return under === undefined || under !== this.#settingsOf(item, target);
    });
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

  /** The result of a photo's rename, found by its old path or, once re-queried, its new one. */
  resultFor(path: string): App.Result<RenameResult> | undefined {
    return this.#resultsByPath.get(path);
  }

  get hasErrors(): boolean {
    return this.#errorCount > 0;
  }

  /**
   * Renames every photo of the current suggestions, a few at a time, keeping each outcome under
   * the photo's old path; the source re-queries once all are done or skipped.
   */
  async handleRename(): Promise<void> {
    if (this.renaming) return;
    const stop = { stopped: false };
    this.#stop = stop;
    // The zone the user saw the names in is the zone they stay in.
    this.cameras.keepTarget();
    // Frozen: the suggestions recompute as results come in, the batch does not.
    const batch = [...this.#suggestions];
    const target = targetOffsetOf(this.#options);
    const settings = new Map(batch.map(([item]) => [item, this.#settingsOf(item, target)]));
    this.renameTotal = batch.length + this.results.size;
    this.renaming = true;
    try {
      const limit = pLimit(RENAME_CONCURRENCY);
      await Promise.all(
        batch.map(([item, name]) =>
          limit(async () => {
            if (stop.stopped) return;
            const result = await this.#renameOne(item, name);
            if (!result.ok) console.error(`[rename] ${item.filename}: ${result.error.message}`);
            this.#record(item, result, settings.get(item));
          }),
        ),
      );
    } finally {
      this.renaming = false;
      this.#source.refresh();
    }
  }

  #record(item: Item, result: App.Result<RenameResult>, settings: string | undefined): void {
    // Deleted first, so the map keeps the order the outcomes came in.
    this.results.delete(item.path);
    this.results.set(item.path, result);
    if (!result.ok) return;
    this.#movedAway.add(item);
    if (settings !== undefined) this.#renamedUnder.set(result.value.path, settings);
  }

  /** Stops the running batch: renames under way finish, the rest are skipped. */
  handleStop(): void {
    this.#stop.stopped = true;
  }

  async #renameOne(item: Item, name: string): Promise<App.Result<RenameResult>> {
    try {
      return await this.#source.renameRaw(item, name);
    } catch (e) {
      // The file has its new name but the row could not follow.
      return Result.error({ type: RENAME_FAILED, message: messageOf(e) });
    }
  }
}
