import { formatDate, ONE_MINUTE, parseISOInZone } from '@korvo/core';
import type { CameraInfo } from '../cameras';

/** The target of a rename: its zone and that zone's offset at the reference date. */
export interface RenameTarget {
  zone: string;
  offset: number;
}

/**
 * The capture time as it is to appear in the name: the camera's wall time, plus the clock
 * correction, plus (target offset − recorded offset) when an offset was recorded, written with
 * the template. Wall times are carried in UTC fields, so the computer's own zone and its
 * daylight-saving changes never move them. Undefined when the capture time is unreadable.
 */
export function suggestDate(
  takenAt: string,
  camera: Pick<CameraInfo, 'originalOffset' | 'clockDelta'>,
  target: RenameTarget,
  template: string,
): string | undefined {
  const wall = parseISOInZone(takenAt, target.zone);
  if (!wall) return undefined;
  let ms = wall.getTime();
  if (camera.clockDelta) ms += camera.clockDelta * ONE_MINUTE;
  if (camera.originalOffset !== undefined) {
    ms += (target.offset - camera.originalOffset) * ONE_MINUTE;
  }
  return formatDate(ms, template);
}
