/**
 * Camera groups of Magic Rename: the photos of one camera body and one recorded offset, with
 * the user's settings for the group and the status that decides whether its photos are renamed.
 */
import { lookupTimezoneOffsetInMinutes } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import { targetOffsetAt } from './suggestions/date';

/** An item with a camera name and a capture time: the only kind that takes part. */
export type RenamableItem = Item & { camera: string; takenAt: string };

export function isRenamable(item: Item): item is RenamableItem {
  return !item.isFolder && !!item.camera && !!item.takenAt;
}

/** What every computation of names and statuses reads. */
export interface RenameOptions {
  /** A date template; the empty text writes no date. */
  template: string;
  /** Whether machine tokens are removed from the old name. */
  cleanup: boolean;
  /** IANA zone the names are written in. */
  targetTimezone: string;
  /** The earliest capture time: the date the zone picker and the templates are shown at. */
  referenceDate: Date;
}

export interface CameraInfo {
  name: string;
  enabled: boolean;
  /** Minutes east of UTC as recorded by the camera, taken from the group's first photo. */
  originalOffset: number | undefined;
  /** Minutes added to the capture time: negative when the camera clock ran fast. */
  clockDelta: number | undefined;
  itemCount: number;
}

export interface CameraOverride {
  enabled: boolean;
  clockDelta: number | undefined;
}

/** Groups by key, in the order they first appear among the items. */
export type CamerasMap = Map<string, CameraInfo>;

export type CameraStatus = 'disabled' | 'error' | 'success' | 'warning';

const STATUS_ORDER: Readonly<Record<CameraStatus, number>> = {
  error: 0,
  warning: 1,
  success: 2,
  disabled: 3,
};

/**
 * The camera name, with "-" and the offset whenever one is recorded (0 included): one body
 * travelling across zones gives one group per zone, and "no offset" is a group of its own.
 */
export function cameraKey(item: RenamableItem): string {
  const offset = item.takenAtOffset;
  return typeof offset === 'number' ? `${item.camera}-${offset}` : item.camera;
}

export function buildCamerasMap(
  items: readonly RenamableItem[],
  overrides: ReadonlyMap<string, CameraOverride>,
): CamerasMap {
  const map: CamerasMap = new Map();
  for (const item of items) {
    const key = cameraKey(item);
    const existing = map.get(key);
    if (existing) {
      existing.itemCount += 1;
      continue;
    }
    const override = overrides.get(key);
    map.set(key, {
      name: item.camera,
      enabled: override?.enabled ?? true,
      originalOffset: typeof item.takenAtOffset === 'number' ? item.takenAtOffset : undefined,
      clockDelta: override?.clockDelta,
      itemCount: 1,
    });
  }
  return map;
}

/**
 * Everything a photo's suggestion is computed from besides its name. A photo renamed under
 * these settings would be offered its own date again in front of the name it got.
 */
export function renameSettings(
  item: RenamableItem,
  camera: Pick<CameraInfo, 'originalOffset' | 'clockDelta'>,
  options: Pick<RenameOptions, 'template' | 'cleanup' | 'targetTimezone'>,
): string {
  return JSON.stringify([
    cameraKey(item),
    item.takenAt,
    camera.clockDelta ?? null,
    options.template,
    options.cleanup,
    targetOffsetAt(options.targetTimezone, item.takenAt, camera) ?? null,
  ]);
}

/**
 * The status of a group. Its recorded offset matches the target when the target zone has that
 * offset at the instant of each of the group's photos given (`targetOffsets`), or at the
 * reference date when none are given.
 */
export function getCameraStatus(
  camera: CameraInfo,
  options: Pick<RenameOptions, 'targetTimezone' | 'referenceDate'>,
  targetOffsets?: readonly (number | undefined)[],
): CameraStatus {
  if (!camera.enabled) return 'disabled';
  if (camera.originalOffset === undefined) {
    // A correction of 0 counts: the user confirmed the time as it is.
    return camera.clockDelta === undefined ? 'error' : 'success';
  }
  const offsets = targetOffsets ?? [
    lookupTimezoneOffsetInMinutes(options.targetTimezone, options.referenceDate),
  ];
  return offsets.every((offset) => offset === camera.originalOffset) ? 'success' : 'warning';
}

/**
 * The status of every group, by key: a group matches the target only when the target zone has
 * its recorded offset at every one of its photos' instants.
 */
export function buildCameraStatuses(
  cameras: CamerasMap,
  items: readonly RenamableItem[],
  options: Pick<RenameOptions, 'targetTimezone' | 'referenceDate'>,
): Map<string, CameraStatus> {
  const offsets = new Map<string, (number | undefined)[]>();
  for (const item of items) {
    const key = cameraKey(item);
    const camera = cameras.get(key);
    if (camera?.originalOffset === undefined) continue;
    const offset = targetOffsetAt(options.targetTimezone, item.takenAt, camera);
    const list = offsets.get(key);
    if (list) list.push(offset);
    else offsets.set(key, [offset]);
  }
  const statuses = new Map<string, CameraStatus>();
  for (const [key, camera] of cameras)
    statuses.set(key, getCameraStatus(camera, options, offsets.get(key)));
  return statuses;
}

/** The items whose group is enabled. */
export function enabledItems(
  items: readonly RenamableItem[],
  cameras: CamerasMap,
): RenamableItem[] {
  return items.filter((item) => cameras.get(cameraKey(item))?.enabled);
}

/** The items whose group is not in error. */
export function readyItemsOf(
  items: readonly RenamableItem[],
  statuses: ReadonlyMap<string, CameraStatus>,
): RenamableItem[] {
  return items.filter((item) => statuses.get(cameraKey(item)) !== 'error');
}

/** Error first, then warning, success and disabled. */
export function getCameraStatusSortOrder(status: CameraStatus): number {
  return STATUS_ORDER[status];
}

/** The eight accent colours of camera groups, in the order groups take them. */
export const CAMERA_ACCENTS = [
  'blue',
  'violet',
  'teal',
  'amber',
  'rose',
  'cyan',
  'lime',
  'fuchsia',
] as const;

export type CameraAccent = (typeof CAMERA_ACCENTS)[number];

/** The accent of the group at this position of the cameras map. */
export function cameraAccent(position: number): CameraAccent {
  const n = CAMERA_ACCENTS.length;
  return CAMERA_ACCENTS[((position % n) + n) % n] as CameraAccent;
}

// Whole class names, so that the style sheet's build finds and keeps them: a colour put
// together at run time (a palette variable by name) is left out of the built style sheet.
const ACCENT_BORDERS: Record<CameraAccent, string> = {
  blue: 'border-l-blue-500',
  violet: 'border-l-violet-500',
  teal: 'border-l-teal-500',
  amber: 'border-l-amber-500',
  rose: 'border-l-rose-500',
  cyan: 'border-l-cyan-500',
  lime: 'border-l-lime-500',
  fuchsia: 'border-l-fuchsia-500',
};

/** The accent as the class of a left border in that colour. */
export function cameraAccentBorder(position: number): string {
  return ACCENT_BORDERS[cameraAccent(position)];
}
