import { lookupTimezoneOffsetInMinutes, TIMEZONE_LABELS } from '@korvo/core';
import type { CamerasMap } from '../cameras';

/**
 * The suggested target zones: the recorded offsets, most groups first (photos are not counted;
 * ties keep the order of first appearance), each giving the table's zones that have that offset
 * at the reference date, in table order and without repeats. The first is the default target.
 */
export function buildKnownTimezones(cameras: CamerasMap, referenceDate: Date): string[] {
  const counts = new Map<number, number>();
  for (const camera of cameras.values()) {
    if (camera.originalOffset === undefined) continue;
    counts.set(camera.originalOffset, (counts.get(camera.originalOffset) ?? 0) + 1);
  }
  if (counts.size === 0) return [];
  // Map order is first appearance and the sort is stable.
  const offsets = [...counts].sort((a, b) => b[1] - a[1]).map(([offset]) => offset);

  const zones = Object.keys(TIMEZONE_LABELS).map((zone) => ({
    zone,
    offset: lookupTimezoneOffsetInMinutes(zone, referenceDate),
  }));
  const taken = new Set<string>();
  const suggested: string[] = [];
  for (const offset of offsets) {
    for (const z of zones) {
      if (z.offset !== offset || taken.has(z.zone)) continue;
      taken.add(z.zone);
      suggested.push(z.zone);
    }
  }
  return suggested;
}
