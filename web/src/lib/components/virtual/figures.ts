/** The views' layout figures for their virtual grids and lists. */

/** Grid: gap between cells across, and between rows. */
export const GRID_GAP = 8;
export const GRID_ROW_GAP = 12;
export const GRID_OVERSCAN = 3;
/** Height of the name line under a grid cell's picture. */
export const GRID_NAME_LINE = 20;
/** A grid row's content: the square picture and its name line. */
export const gridRowEstimate = (colWidth: number): number => colWidth + GRID_NAME_LINE;

/** List: a row is the thumbnail plus this much. */
export const LIST_ROW_EXTRA = 12;
export const LIST_OVERSCAN = 5;
export const listItemSize = (thumbSize: number): number => thumbSize + LIST_ROW_EXTRA;

/** Carousel strip. */
export const CAROUSEL_GAP = 4;
export const CAROUSEL_PADDING = 2;
export const CAROUSEL_OVERSCAN = 5;
export const carouselStripHeight = (itemSize: number): number => itemSize + 4;
