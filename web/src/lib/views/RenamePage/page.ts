/** What the rename page shows, worked out from its state: empty states, cards, list, footer. */
import type { App } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import { compareFilenames } from '$lib/fs/paths';
import type { RenameResult } from '$lib/items/types';
import {
  cameraAccentBorder,
  cameraKey,
  getCameraStatusSortOrder,
  type CameraInfo,
  type CameraStatus,
  type CamerasMap,
  type RenamableItem,
} from './cameras';
import type { SuggestionsMap } from './suggestions/map';

export type EmptyReason = 'no-photos' | 'no-metadata' | 'all-disabled';

/** Why the list is empty, or undefined when it has photos. */
export function emptyReason(
  listed: number,
  renamable: number,
  enabled: number,
): EmptyReason | undefined {
  if (listed === 0) return 'no-photos';
  if (renamable === 0) return 'no-metadata';
  if (enabled === 0) return 'all-disabled';
  return undefined;
}

export const EMPTY_TEXTS: Readonly<Record<EmptyReason, readonly string[]>> = {
  'no-photos': ['No photos to rename', 'Select some photos first, then open Magic Rename'],
  'no-metadata': [
    'None of the selected photos have camera or date information',
    'Photos need EXIF data (camera model and date taken) to be renamable',
    'Try syncing your library to pull in metadata',
  ],
  'all-disabled': [
    'All cameras are currently disabled in the sidebar',
    'Enable at least one camera to see its photos here',
  ],
};

export interface CameraCard {
  key: string;
  camera: CameraInfo;
  status: CameraStatus;
  /** The class of the accent's left border. */
  accent: string;
}

/** The cards by status (error first), keeping the order of first appearance within a status. */
export function cameraCards(
  cameras: CamerasMap,
  statuses: ReadonlyMap<string, CameraStatus>,
): CameraCard[] {
  const cards = [...cameras].map(([key, camera], position) => ({
    key,
    camera,
    status: statuses.get(key) ?? 'error',
    accent: cameraAccentBorder(position),
  }));
  // Array sort is stable: equal statuses keep their order.
  return cards.sort(
    (a, b) => getCameraStatusSortOrder(a.status) - getCameraStatusSortOrder(b.status),
  );
}

/** The group's first photo in the view's order: the one a card click makes current. */
export function firstPhotoOf(items: readonly RenamableItem[], key: string): Item | undefined {
  return items.find((item) => cameraKey(item) === key);
}

/** The photos sorted by the name they are to have: the suggestion, else the current name. */
export function sortPhotos(
  items: readonly RenamableItem[],
  suggestions: SuggestionsMap,
): RenamableItem[] {
  const name = (item: RenamableItem) => suggestions.get(item) ?? item.filename;
  return items.toSorted((a, b) => compareFilenames(name(a), name(b)));
}

/**
 * The name after the arrow: the name the rename button would give, else the name the file got
 * here. A photo renamed here is offered again only once the settings change.
 */
export function newNameOf(
  result: App.Result<RenameResult> | undefined,
  suggestion: string | undefined,
): string {
  if (suggestion !== undefined) return suggestion;
  return result?.ok ? result.value.filename : '(unchanged)';
}

/** The success mark shows while the arrow names the name the file got here. */
export function showsRenamed(
  result: App.Result<RenameResult> | undefined,
  suggestion: string | undefined,
): boolean {
  return result?.ok === true && suggestion === undefined;
}

function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

/**
 * The footer's message beside the rename button, when there is one: after a batch, how many
 * files it renamed, then the failures or else the blocked photos.
 */
export function footerMessage(
  errorCount: number,
  blockedCount: number,
  renamedCount?: number,
): string | undefined {
  const parts: string[] = [];
  if (renamedCount) parts.push(`${plural(renamedCount, 'file', 'files')} renamed`);
  if (errorCount > 0)
    parts.push(`${plural(errorCount, 'rename', 'renames')} failed — hover rows for details`);
  else if (blockedCount > 0)
    parts.push(`${plural(blockedCount, 'photo', 'photos')} blocked — fix camera timezone first`);
  return parts.length > 0 ? parts.join(' · ') : undefined;
}

export function renameButtonLabel(count: number): string {
  return `Rename ${count.toLocaleString()} Files`;
}

export const CONFIRM_TITLE = 'Rename Files';

export function confirmText(count: number): string {
  return `This will rename ${count.toLocaleString()} ${count === 1 ? 'file' : 'files'} on disk. This action cannot be undone.`;
}

/** The warning shown while a folder sync may still change the capture dates. */
export function syncWarning(template: string, syncing: boolean): string | undefined {
  return template && syncing ? 'Processing in progress — dates may be incomplete' : undefined;
}
