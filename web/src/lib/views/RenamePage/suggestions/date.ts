import { formatDate, lookupTimezoneOffsetInMinutes, ONE_MINUTE, parseISOInZone } from '@korvo/core';
import type { CameraInfo } from '../cameras';

type Camera = Pick<CameraInfo, 'originalOffset' | 'clockDelta'>;

// A batch asks for the same zone at the same instants on every recomputation; the platform's
// formatter is the slow part of a suggestion.
const offsets = new Map<string, Map<number, number>>();
const OFFSETS_KEPT = 20_000;

function offsetAt(zone: string, instant: number): number {
  let byInstant = offsets.get(zone);
  if (!byInstant) offsets.set(zone, (byInstant = new Map()));
  let offset = byInstant.get(instant);
  if (offset === undefined) {
    offset = lookupTimezoneOffsetInMinutes(zone, instant);
    if (byInstant.size >= OFFSETS_KEPT) byInstant.clear();
    byInstant.set(instant, offset);
  }
  return offset;
}

/** The camera's wall time plus the clock correction, carried in UTC fields. */
function correctedWall(takenAt: string, camera: Camera): number | undefined {
  const wall = parseISOInZone(takenAt, 'UTC');
  if (!wall) return undefined;
  return wall.getTime() + (camera.clockDelta ?? 0) * ONE_MINUTE;
}

/**
 * The target zone's offset at the photo's own instant (its corrected wall time less its
 * recorded offset); undefined without a recorded offset or a readable capture time. Photos on
 * both sides of a summer-time change get the offset each was taken under.
 */
export function targetOffsetAt(zone: string, takenAt: string, camera: Camera): number | undefined {
  if (camera.originalOffset === undefined) return undefined;
  const wall = correctedWall(takenAt, camera);
  if (wall === undefined) return undefined;
  return offsetAt(zone, wall - camera.originalOffset * ONE_MINUTE);
}

/**
 * The capture time as it is to appear in the name, in UTC fields: the camera's wall time plus
 * the clock correction, moved from the recorded offset to the target zone's offset at that
 * instant when an offset was recorded. Wall times are carried in UTC fields, so the computer's
 * own zone and its daylight-saving changes never move them. Undefined when unreadable.
 */
export function correctedTime(takenAt: string, camera: Camera, zone: string): number | undefined {
  const ms = correctedWall(takenAt, camera);
  if (ms === undefined || camera.originalOffset === undefined) return ms;
  const instant = ms - camera.originalOffset * ONE_MINUTE;
  return instant + offsetAt(zone, instant) * ONE_MINUTE;
}

/** The corrected capture time written with the template; undefined when unreadable. */
export function suggestDate(
  takenAt: string,
  camera: Camera,
  zone: string,
  template: string,
): string | undefined {
  const ms = correctedTime(takenAt, camera, zone);
  return ms === undefined ? undefined : formatDate(ms, template);
}
