/**
 * The arithmetic of a virtual grid: columns, row height, total height and the rows in view
 * (plus the overscan). It holds no page elements and depends only on its inputs, which the
 * component sets from its props, its size observer and its scroll events.
 */

export type KeyOf<T> = (item: T) => string;

export interface GridCell<T> {
  item: T;
  /** Flat index in the list: row × cols + column. */
  index: number;
}

export interface GridRow<T> {
  /** Row number (the row's key). */
  index: number;
  top: number;
  cells: GridCell<T>[];
}

export class VirtualGridState<T> {
  /** Content-box size of the scroll area. */
  containerWidth = $state(0);
  containerHeight = $state(0);
  scrollTop = $state(0);
  items: readonly T[] = $state.raw([]);
  /** Wanted cell width; the columns follow from the width. */
  cellSize: number | undefined = $state();
  /** A fixed column count, used when there is no cell size. */
  columns: number | undefined = $state();
  /** A row's content height for a column width. */
  estimateRowHeight: (colWidth: number) => number = $state.raw((w) => w);
  /** Extra rows before and after the visible ones. */
  overscan = $state(3);
  gap = $state(0);
  rowGap: number | undefined = $state();
  getKey: KeyOf<T> = $state.raw((item) => String(item));

  readonly colGap = $derived(this.gap);
  readonly rGap = $derived(this.rowGap ?? this.gap);

  readonly cols = $derived.by(() => {
    if (this.cellSize !== undefined && this.containerWidth > 0) {
      return Math.max(
        1,
        Math.floor((this.containerWidth + this.colGap) / (this.cellSize + this.colGap)),
      );
    }
    return this.columns ?? 1;
  });

  readonly colWidth = $derived(
    this.cols > 0 && this.containerWidth > 0
      ? (this.containerWidth - (this.cols - 1) * this.colGap) / this.cols
      : 0,
  );

  readonly rowHeight = $derived(
    this.colWidth > 0 ? this.estimateRowHeight(this.colWidth) + this.rGap : 0,
  );

  readonly totalRows = $derived(this.cols > 0 ? Math.ceil(this.items.length / this.cols) : 0);
  readonly totalHeight = $derived(this.totalRows * this.rowHeight);

  readonly visibleStartRow = $derived(
    this.rowHeight > 0 ? Math.floor(this.scrollTop / this.rowHeight) : 0,
  );
  // The view's height in rows, rounded up, reaches the last row in view at any offset, so the
  // window has one length wherever the view cuts its first row. A window that gained a row and
  // lost it again with the part of a row scrolled changed the modulus of the places, and every
  // row moved to another place: the page then gave every cell another item on each step.
  #viewRows = $derived(this.rowHeight > 0 ? Math.ceil(this.containerHeight / this.rowHeight) : 0);

  readonly visibleEndRow = $derived(this.rowHeight > 0 ? this.visibleStartRow + this.#viewRows : 0);

  /** The rows the window holds away from the list's ends: a row is shown in place `index % rowPlaces`. */
  readonly rowPlaces = $derived(this.rowHeight > 0 ? this.#viewRows + 1 + 2 * this.overscan : 1);

  // The rows of the last placement by number: a row still in view with the same place and
  // items is handed out again as the same object, so that a scroll step updates only the rows
  // it brings in instead of every row and cell on the page.
  #placed = new Map<number, GridRow<T>>();

  readonly visibleRows: GridRow<T>[] = $derived.by(() => {
    const items = this.items;
    const { cols, rowHeight } = this;
    if (rowHeight <= 0 || items.length === 0) {
      this.#placed = new Map();
      return [];
    }
    const first = Math.max(0, this.visibleStartRow - this.overscan);
    const last = Math.min(this.totalRows - 1, this.visibleEndRow + this.overscan);
    const rows: GridRow<T>[] = [];
    const placed = new Map<number, GridRow<T>>();
    for (let r = first; r <= last; r++) {
      const start = r * cols;
      const end = Math.min(start + cols, items.length);
      if (start >= end) continue;
      const top = r * rowHeight;
      const before = this.#placed.get(r);
      const row = before && holdsSame(before, top, items, start, end) ? before : undefined;
      if (row) {
        rows.push(row);
        placed.set(r, row);
        continue;
      }
      const cells: GridCell<T>[] = [];
      for (let i = start; i < end; i++) cells.push({ item: items[i] as T, index: i });
      const fresh = { index: r, top, cells };
      rows.push(fresh);
      placed.set(r, fresh);
    }
    this.#placed = placed;
    return rows;
  });

  /**
   * The rows by place: place `p` holds the row whose number modulo `rowPlaces` is `p`, or nothing
   * near the list's ends. Shown in this order, a step leaves every kept row where it is in the
   * page and gives the places the rows that left to the rows that came in; in the rows' own
   * order, each row given a new place would be taken out of the page and put back at the other
   * end, and the web view builds a row taken out and put back afresh.
   */
  readonly rowsByPlace: (GridRow<T> | undefined)[] = $derived.by(() => {
    const rows = this.visibleRows;
    const places = Math.min(this.rowPlaces, this.totalRows);
    const byPlace: (GridRow<T> | undefined)[] = Array.from({ length: places }, () => undefined);
    for (const row of rows) byPlace[row.index % this.rowPlaces] = row;
    return byPlace;
  });

  /** Whether an item of this key is in the list. */
  holds(key: string): boolean {
    return indexOfKey(this.items, key, this.getKey) >= 0;
  }

  /**
   * The scroll offset that brings the item into view, or nothing when it is in view or not
   * listed. The caller passes the area's live offset and height, not the reactive inputs.
   */
  scrollToItem(key: string, visibleTop: number, visibleHeight: number): number | undefined {
    const { rowHeight, cols } = this;
    if (rowHeight <= 0 || cols <= 0) return undefined;
    const index = indexOfKey(this.items, key, this.getKey);
    if (index < 0) return undefined;
    const itemTop = Math.floor(index / cols) * rowHeight;
    const itemBottom = itemTop + rowHeight;
    if (itemTop < visibleTop) return itemTop;
    if (itemBottom > visibleTop + visibleHeight) return itemBottom - visibleHeight;
    return undefined;
  }
}

function holdsSame<T>(
  row: GridRow<T>,
  top: number,
  items: readonly T[],
  start: number,
  end: number,
): boolean {
  if (row.top !== top || row.cells.length !== end - start) return false;
  for (let i = start; i < end; i++) {
    const cell = row.cells[i - start]!;
    if (cell.index !== i || cell.item !== items[i]) return false;
  }
  return true;
}

export function indexOfKey<T>(items: readonly T[], key: string, getKey: KeyOf<T>): number {
  for (let i = 0; i < items.length; i++) if (getKey(items[i] as T) === key) return i;
  return -1;
}
