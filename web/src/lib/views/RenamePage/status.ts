/** The status line of a camera card. */
import { formatUTCOffset } from '@korvo/core';
import type { CameraInfo, CameraStatus } from './cameras';

const UNITS = [
  ['day', 1440],
  ['hour', 60],
  ['minute', 1],
] as const;

/** "+1 hour", "-2 days", "+90 minutes": the largest unit the correction is a whole number of. */
export function formatCorrection(minutes: number): string {
  const sign = minutes < 0 ? '-' : '+';
  const size = Math.abs(minutes);
  for (const [unit, length] of UNITS) {
    if (size % length === 0) {
      const n = size / length;
      return `${sign}${n} ${unit}${n === 1 ? '' : 's'}`;
    }
  }
  return `${sign}${size} minutes`;
}

export function photoCount(n: number): string {
  return `${n.toLocaleString()} ${n === 1 ? 'photo' : 'photos'}`;
}

function correctedSuffix(clockDelta: number | undefined): string {
  return clockDelta ? `, corrected by ${formatCorrection(clockDelta)}` : '';
}

export function cameraStatusLine(
  camera: CameraInfo,
  status: CameraStatus,
  targetTimezone: string,
): string {
  const count = photoCount(camera.itemCount);
  const offset = camera.originalOffset;
  switch (status) {
    case 'disabled':
      return `${count} · Skipped — won't be renamed`;
    case 'error':
      return `${count} · No timezone recorded — adjust the time on a photo to fix`;
    case 'warning':
      return (
        `${count} · Recorded as ${formatUTCOffset(offset ?? 0)}, converted to ${targetTimezone}` +
        correctedSuffix(camera.clockDelta)
      );
    case 'success':
      if (offset === undefined) return `${count} · Timezone corrected by user`;
      return (
        `${count} · ${formatUTCOffset(offset)} — matches target timezone` +
        correctedSuffix(camera.clockDelta)
      );
  }
}
