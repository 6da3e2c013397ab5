/**
 * What the rename page remembers of what it has seen and done. One rule for how long: each
 * memory lives as long as the page (a new visit starts with none), and the zone the user last
 * confirmed is also the preference `renameTimezone`, which the next visit starts from.
 *
 * | memory                                   | why                                               |
 * |------------------------------------------|---------------------------------------------------|
 * | settings each photo was renamed under    | a photo renamed here is not offered again          |
 * | rows moved away, with the row now theirs | finished rows stay listed under their new names    |
 * | the earliest capture time seen           | photos leaving the view do not move the dates shown |
 * | the cards' first-seen order              | a card keeps its place and colour when names sort   |
 * | the target zone (kept or confirmed)      | the page's own renames never change the zone        |
 */
import { lookupTimezoneOffsetInMinutes } from '@korvo/core';
import { SvelteMap } from 'svelte/reactivity';
import type { Item } from '$lib/db/photo-columns';
import type { PreferencesManager } from '$lib/preferences';
import type { CamerasMap, RenamableItem } from './cameras';

export type ZonePreferences = Pick<PreferencesManager, 'get' | 'set'>;

function isKnownZone(zone: string): boolean {
  if (zone === '') return false;
  try {
    lookupTimezoneOffsetInMinutes(zone);
    return true;
  } catch {
    return false;
  }
}

export class RenameMemory {
  readonly #preferences: ZonePreferences | undefined;
  // By the photo's new path.
  readonly #renamedUnder = new SvelteMap<string, string>();
  // The view's item (standing for a file that is no longer there) → the row of the renamed file.
  readonly #moved = new SvelteMap<Item, RenamableItem>();
  #earliest: Date | undefined;
  readonly #cardRanks = new Map<string, number>();
  #zone = $state<string | undefined>();
  // Read once: the page starts from the zone last confirmed, not from one confirmed meanwhile.
  readonly #confirmedZone: string | undefined;

  constructor(preferences?: ZonePreferences) {
    this.#preferences = preferences;
    const zone = preferences?.get('renameTimezone') ?? '';
    this.#confirmedZone = isKnownZone(zone) ? zone : undefined;
  }

  /** A rename done here: its settings, and the row that now stands for the file. */
  noteRenamed(item: Item, renamed: RenamableItem, settings: string | undefined): void {
    // A row kept for this file (the view listed it anew, or not at all) now stands for the
    // renamed one, or it would come back under the name the file had.
    for (const [earlier, row] of this.#moved)
      if (row.path === item.path) this.#moved.set(earlier, renamed);
    this.#moved.set(item, renamed);
    if (settings !== undefined) this.#renamedUnder.set(renamed.path, settings);
  }

  /** The settings the photo at this path was renamed under here, if it was. */
  renamedUnder(path: string): string | undefined {
    return this.#renamedUnder.get(path);
  }

  /**
   * The page's rows: the view's items without those this page moved away, then the rows of
   * renamed files the view does not list (a search they no longer match, or a view that has
   * not re-queried yet), so finished rows stay until the user leaves.
   */
  rows(view: readonly Item[]): Item[] {
    if (this.#moved.size === 0) return [...view];
    const rows = view.filter((item) => !this.#moved.has(item));
    const listed = new Set(rows.map((item) => item.path));
    for (const renamed of this.#moved.values()) {
      if (listed.has(renamed.path)) continue;
      listed.add(renamed.path);
      rows.push(renamed);
    }
    return rows;
  }

  /** The earliest of these capture times and those seen before; undefined before any. */
  earliest(candidate: Date | undefined): Date | undefined {
    if (candidate && (!this.#earliest || candidate < this.#earliest)) this.#earliest = candidate;
    return this.#earliest;
  }

  /** The groups in the order this page first saw them. */
  inFirstSeenOrder(cameras: CamerasMap): CamerasMap {
    const ranks = this.#cardRanks;
    for (const key of cameras.keys()) if (!ranks.has(key)) ranks.set(key, ranks.size);
    const rank = (key: string) => ranks.get(key) ?? 0;
    return new Map([...cameras].sort(([a], [b]) => rank(a) - rank(b)));
  }

  /** The zone picked, kept or confirmed on this visit. */
  get zone(): string | undefined {
    return this.#zone;
  }

  set zone(zone: string) {
    this.#zone = zone;
  }

  /** The zone the user last confirmed a batch in, on this visit or before it. */
  get confirmedZone(): string | undefined {
    return this.#confirmedZone;
  }

  /** A batch confirmed in this zone: it stays, and the next visit starts from it. */
  confirmZone(zone: string): void {
    this.#zone = zone;
    if (this.#preferences && this.#preferences.get('renameTimezone') !== zone)
      this.#preferences.set('renameTimezone', zone);
  }
}
