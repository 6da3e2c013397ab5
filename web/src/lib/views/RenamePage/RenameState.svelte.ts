import { messageOf, parseISOInZone, Result, type App } from '@korvo/core';
import pLimit from 'p-limit';
import { SvelteMap } from 'svelte/reactivity';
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
  type CameraStatus,
  type RenamableItem,
  type RenameOptions,
} from './cameras';
import { RenameMemory } from './memory.svelte';
import {
  nameKey,
  planSuggestions,
  type SuggestionsMap,
  type SuggestionsPlan,
} from './suggestions/map';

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
  /** Files the last batch renamed; undefined before the first batch ends. */
  renamedCount = $state<number | undefined>();

  // One per batch, so a stopped batch stays stopped while a new one runs.
  #stop: { stopped: boolean } = { stopped: false };
  readonly #memory: RenameMemory;
  readonly #onRenamed: ((oldPath: string, newPath: string) => void)[] = [];

  readonly #rows: Item[];
  readonly #renamable: RenamableItem[];
  readonly #referenceDate: Date;
  readonly #options: RenameOptions;
  readonly #statuses: Map<string, CameraStatus>;
  readonly #items: RenamableItem[];
  readonly #readyItems: RenamableItem[];
  readonly #plan: SuggestionsPlan;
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
    this.#memory = new RenameMemory(preferences);
    this.#rows = $derived(this.#memory.rows(getItems()));
    this.#renamable = $derived(this.#rows.filter(isRenamable));
    this.#referenceDate = $derived(this.#keepEarliest(this.#renamable));
    this.cameras = new CameraState(
      () => this.#renamable,
      () => this.#referenceDate,
      this.#memory,
    );
    this.#options = $derived({
      template: this.template,
      cleanup: this.cleanup,
      targetTimezone: this.cameras.targetTimezone,
      referenceDate: this.#referenceDate,
    });
    this.#statuses = $derived(
      buildCameraStatuses(this.cameras.all, this.#renamable, this.#options),
    );
    this.#items = $derived(enabledItems(this.#renamable, this.cameras.all));
    this.#readyItems = $derived(readyItemsOf(this.#items, this.#statuses));
    // Photos renamed here keep their places among the names they collide with.
    this.#plan = $derived(
      planSuggestions(
        this.#readyItems,
        this.cameras.all,
        this.#options,
        new Map(this.#rows.map((row) => [nameKey(row), row])),
      ),
    );
    this.#suggestions = $derived(this.#notYetRenamed(this.#plan.names));
    this.#errorCount = $derived([...this.results.values()].filter((result) => !result.ok).length);
    this.#resultsByPath = $derived(resultsByPath(this.results));
  }

  // Photos that leave the view after their rename (a search they no longer match) must not
  // move the reference date of the others.
  #keepEarliest(items: readonly RenamableItem[]): Date {
    const earliest = items.length === 0 ? undefined : computeReferenceDate(items);
    return this.#memory.earliest(earliest) ?? new Date();
  }

  /** The settings a photo's suggestion is computed under now. */
  #settingsOf(item: RenamableItem): string | undefined {
    const camera = this.cameras.all.get(cameraKey(item));
    return camera && renameSettings(item, camera, this.#options);
  }

  /** Leaves out the photos this page renamed under the settings in force now. */
  #notYetRenamed(names: SuggestionsMap): SuggestionsMap {
    const kept: SuggestionsMap = new Map();
    for (const [item, name] of names) {
      const under = this.#memory.renamedUnder(item.path);
      if (under === undefined || under !== this.#settingsOf(item)) kept.set(item, name);
    }
    return kept;
  }

  /** Called with the old and the new path of each photo this page renames. */
  onRenamed(listener: (oldPath: string, newPath: string) => void): void {
    this.#onRenamed.push(listener);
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

  /** The page's rows: the view's items, and the photos renamed here that it no longer lists. */
  get rows(): Item[] {
    return this.#rows;
  }

  /** The rows that have a camera and a capture time, in the view's order. */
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
   * the photo's old path; the source re-queries once all are done or skipped. Photos wanting
   * the same name are renamed one after the other in capture order, each asking for the name
   * they share, so the numbers the disk gives follow the capture order.
   */
  async handleRename(): Promise<void> {
    if (this.renaming) return;
    const stop = { stopped: false };
    this.#stop = stop;
    // The zone the user saw the names in is the zone they stay in, now and next time.
    this.cameras.confirmTarget();
    // Frozen: the suggestions recompute as results come in, the batch does not.
    const batch = new Map(this.#suggestions);
    const settings = new Map([...batch.keys()].map((item) => [item, this.#settingsOf(item)]));
    const runs = renameRuns(batch, this.#plan.collisions);
    this.renameTotal = batch.size + this.results.size;
    this.renaming = true;
    let renamed = 0;
    try {
      const limit = pLimit(RENAME_CONCURRENCY);
      await Promise.all(
        runs.map((run) =>
          limit(async () => {
            for (const [item, name] of run) {
              if (stop.stopped) return;
              const result = await this.#renameOne(item, name);
              if (!result.ok) console.error(`[rename] ${item.filename}: ${result.error.message}`);
              else renamed += 1;
              this.#record(item, result, settings.get(item));
            }
          }),
        ),
      );
    } finally {
      this.renaming = false;
      this.renamedCount = renamed;
      this.#source.refresh();
    }
  }

  #record(item: RenamableItem, result: App.Result<RenameResult>, settings: string | undefined) {
    // Deleted first, so the map keeps the order the outcomes came in.
    this.results.delete(item.path);
    this.results.set(item.path, result);
    if (!result.ok) return;
    const { path, filename } = result.value;
    this.#memory.noteRenamed(item, { ...item, path, filename }, settings);
    for (const listener of this.#onRenamed) listener(item.path, path);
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

/**
 * The batch as runs of renames: one run per photo, except that the photos sharing a wanted name
 * form one run in capture order, each asking for that name (a photo that already has it asks
 * for its own numbered name, first, so the name is free for the next).
 */
function renameRuns(
  batch: ReadonlyMap<RenamableItem, string>,
  collisions: ReadonlyMap<RenamableItem, string>,
): [RenamableItem, string][][] {
  const runs: [RenamableItem, string][][] = [];
  const shared = new Map<string, [RenamableItem, string][]>();
  for (const [item, base] of collisions) {
    const name = batch.get(item);
    if (name === undefined) continue;
    const key = nameKey({ ...item, filename: base });
    let run = shared.get(key);
    if (!run) shared.set(key, (run = []));
    if (item.filename === base) run.unshift([item, name]);
    else run.push([item, base]);
  }
  for (const [item, name] of batch) if (!collisions.has(item)) runs.push([[item, name]]);
  runs.push(...shared.values());
  return runs;
}
