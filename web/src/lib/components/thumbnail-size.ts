/**
 * A thumbnail size from the slider: the bounds, or the nearest multiple of the step between
 * them. The slider itself takes any value: its own steps count from its minimum, which would
 * put 202 where the setting says 200 (the minimum, 32, is not a multiple of 10).
 */
export function snapSize(value: number, min: number, max: number, step: number): number {
  if (!Number.isFinite(value) || value <= min) return min;
  if (value >= max) return max;
  return Math.min(max, Math.max(min, Math.round(value / step) * step));
}
