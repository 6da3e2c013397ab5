import { splitFilename } from '@korvo/core';
import {
  cameraKey,
  targetOffsetOf,
  type CamerasMap,
  type RenamableItem,
  type RenameOptions,
} from '../cameras';
import { suggest, type SuggestContext } from './suggest';

/** Each photo that gets a new name, with that name. */
export type SuggestionsMap = Map<RenamableItem, string>;

const collator = new Intl.Collator();

function folderOf(item: RenamableItem): string {
  return item.parentPath ?? item.path.slice(0, Math.max(item.path.lastIndexOf('/'), 0));
}

/**
 * The new names of the ready photos, in their order. A photo enters only when its suggestion
 * is not empty and differs from its name. Equal suggestions within one folder are told apart
 * by " (2)", " (3)", … in the order of the photos' paths; the first keeps the name. Names
 * already on disk are left to the rename itself.
 */
export function buildSuggestionsMap(
  items: readonly RenamableItem[],
  cameras: CamerasMap,
  options: RenameOptions,
): SuggestionsMap {
  const context: SuggestContext = {
    template: options.template,
    cleanup: options.cleanup,
    target: { zone: options.targetTimezone, offset: targetOffsetOf(options) },
  };
  const map: SuggestionsMap = new Map();
  const byTarget = new Map<string, RenamableItem[]>();
  for (const item of items) {
    const camera = cameras.get(cameraKey(item));
    if (!camera) continue;
    const name = suggest(item, camera, context);
    if (name === undefined || name === item.filename) continue;
    map.set(item, name);
    const key = `${folderOf(item)}\0${name}`;
    const group = byTarget.get(key);
    if (group) group.push(item);
    else byTarget.set(key, [item]);
  }

  for (const group of byTarget.values()) {
    if (group.length < 2) continue;
    group.sort((a, b) => collator.compare(a.path, b.path));
    const [stem, extension] = splitFilename(map.get(group[0] as RenamableItem) as string);
    for (let i = 1; i < group.length; i++) {
      map.set(group[i] as RenamableItem, `${stem} (${i + 1})${extension}`);
    }
  }
  return map;
}
