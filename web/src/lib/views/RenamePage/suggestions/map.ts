import { splitFilename } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import { cameraKey, type CamerasMap, type RenamableItem, type RenameOptions } from '../cameras';
import { correctedTime } from './date';
import { suggestAt, type SuggestContext } from './suggest';

/** Each photo that gets a new name, with that name. */
export type SuggestionsMap = Map<RenamableItem, string>;

/**
 * The suggestions, and for the photos whose suggestion collided with another photo's the name
 * they all wanted: a batch renames those one after the other in capture order, so the numbers
 * the disk gives follow the capture order too.
 */
export interface SuggestionsPlan {
  names: SuggestionsMap;
  collisions: Map<RenamableItem, string>;
}

const collator = new Intl.Collator();

function folderOf(item: Pick<Item, 'path' | 'parentPath'>): string {
  return item.parentPath ?? item.path.slice(0, Math.max(item.path.lastIndexOf('/'), 0));
}

interface Wanted {
  item: RenamableItem;
  name: string;
  time: number;
}

function byCaptureOrder(a: Wanted, b: Wanted): number {
  return a.time - b.time || collator.compare(a.item.path, b.item.path);
}

function keyIn(folder: string, name: string): string {
  return `${folder}\0${name}`;
}

/** The key of a name in a folder, as `planSuggestions` takes the names of the view. */
export function nameKey(item: Pick<Item, 'path' | 'parentPath' | 'filename'>): string {
  return keyIn(folderOf(item), item.filename);
}

/**
 * The new names of the ready photos, in their order. Equal suggestions within one folder are
 * told apart by " (2)", " (3)", … in capture order (the path decides between equal times); the
 * first keeps the name. A photo that already has the name it would get takes its place in that
 * order too, so a second visit numbers as the first did. A name held by another file the view
 * lists (`listed`, by `nameKey`) is not free: the numbers start after it, as the rename's own
 * rule would have it. A photo enters only when its suggestion is not empty and differs from its
 * name. Other names already on disk are left to the rename itself.
 */
export function planSuggestions(
  items: readonly RenamableItem[],
  cameras: CamerasMap,
  options: RenameOptions,
  listed: ReadonlyMap<string, Item> = new Map(),
): SuggestionsPlan {
  const context: SuggestContext = {
    template: options.template,
    cleanup: options.cleanup,
    targetTimezone: options.targetTimezone,
  };
  const wanted: Wanted[] = [];
  const byTarget = new Map<string, Wanted[]>();
  for (const item of items) {
    const camera = cameras.get(cameraKey(item));
    if (!camera) continue;
    // The time the name shows: equal names compare at full precision.
    const time = correctedTime(item.takenAt, camera, options.targetTimezone);
    const name = suggestAt(item, time, context);
    if (name === undefined) continue;
    const entry = { item, name, time: time ?? Number.POSITIVE_INFINITY };
    wanted.push(entry);
    const key = keyIn(folderOf(item), name);
    const group = byTarget.get(key);
    if (group) group.push(entry);
    else byTarget.set(key, [entry]);
  }

  const collisions = new Map<RenamableItem, string>();
  for (const [key, group] of byTarget) {
    const folder = key.slice(0, key.indexOf('\0'));
    const members = new Set<Item>(group.map((entry) => entry.item));
    const holder = (name: string) => listed.get(keyIn(folder, name));
    const free = (name: string) => {
      const other = holder(name);
      return other === undefined || members.has(other);
    };
    const base = (group[0] as Wanted).name;
    if (group.length < 2 && free(base)) continue;
    const [stem, extension] = splitFilename(base);
    group.sort(byCaptureOrder);
    let n = 1;
    const numbered = () => (n === 1 ? base : `${stem} (${n})${extension}`);
    for (const entry of group) {
      while (!free(numbered())) n++;
      entry.name = numbered();
      n++;
      collisions.set(entry.item, base);
    }
  }

  const names: SuggestionsMap = new Map();
  for (const { item, name } of wanted) if (name !== item.filename) names.set(item, name);
  return { names, collisions };
}

/** The new names of the ready photos (see `planSuggestions`). */
export function buildSuggestionsMap(
  items: readonly RenamableItem[],
  cameras: CamerasMap,
  options: RenameOptions,
): SuggestionsMap {
  return planSuggestions(items, cameras, options).names;
}
