/** The arithmetic of a side panel's splitter. */

export type PanelSide = 'left' | 'right';

export const MIN_PANEL_WIDTH = 160;
export const MAX_PANEL_WIDTH = 600;

/**
 * The width after the pointer moved from `startX` to `x`: a left panel grows to the right, a
 * right panel to the left; limited to min..max, then rounded to whole pixels.
 */
export function dragWidth(
  side: PanelSide,
  startWidth: number,
  startX: number,
  x: number,
  min = MIN_PANEL_WIDTH,
  max = MAX_PANEL_WIDTH,
): number {
  const moved = x - startX;
  const width = side === 'left' ? startWidth + moved : startWidth - moved;
  return Math.round(Math.min(max, Math.max(min, width)));
}
