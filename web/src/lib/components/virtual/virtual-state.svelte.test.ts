import { describe, expect, it } from 'vitest';
import { VirtualGridState } from './VirtualGridState.svelte';
import { VirtualListState } from './VirtualListState.svelte';
import { gridRowEstimate, GRID_GAP, GRID_OVERSCAN, GRID_ROW_GAP } from './figures';

const range = (n: number) => Array.from({ length: n }, (_, i) => `item-${i}`);

function grid(over: Partial<VirtualGridState<string>> = {}): VirtualGridState<string> {
  const state = new VirtualGridState<string>();
  state.estimateRowHeight = gridRowEstimate;
  state.gap = GRID_GAP;
  state.rowGap = GRID_ROW_GAP;
  state.overscan = GRID_OVERSCAN;
  state.cellSize = 200;
  state.getKey = (s) => s;
  Object.assign(state, over);
  return state;
}

function list(over: Partial<VirtualListState<string>> = {}): VirtualListState<string> {
  const state = new VirtualListState<string>();
  state.getKey = (s) => s;
  Object.assign(state, over);
  return state;
}

describe('VirtualGridState figures', () => {
  it.each([
    // width, cellSize, columns, gap, rowGap → cols, colWidth, rowHeight
    {
      name: 'the grid view at 1000 px',
      w: 1000,
      cell: 200,
      gap: 8,
      rGap: 12,
      cols: 4,
      colW: 244,
      rowH: 276,
    },
    {
      name: 'narrower than one cell',
      w: 150,
      cell: 200,
      gap: 8,
      rGap: 12,
      cols: 1,
      colW: 150,
      rowH: 182,
    },
    {
      name: 'exactly two cells and a gap',
      w: 408,
      cell: 200,
      gap: 8,
      rGap: 12,
      cols: 2,
      colW: 200,
      rowH: 232,
    },
    {
      name: 'row gap defaults to the gap',
      w: 1000,
      cell: 200,
      gap: 8,
      rGap: undefined,
      cols: 4,
      colW: 244,
      rowH: 272,
    },
    {
      name: 'fixed columns',
      w: 900,
      cell: undefined,
      columns: 3,
      gap: 0,
      rGap: 0,
      cols: 3,
      colW: 300,
      rowH: 320,
    },
    {
      name: 'no cell size, no columns',
      w: 500,
      cell: undefined,
      gap: 0,
      rGap: 0,
      cols: 1,
      colW: 500,
      rowH: 520,
    },
  ])('$name', ({ w, cell, columns, gap, rGap, cols, colW, rowH }) => {
    const state = grid({
      containerWidth: w,
      containerHeight: 600,
      cellSize: cell,
      columns,
      gap,
      rowGap: rGap,
    });
    state.items = range(10);
    expect([state.cols, state.colWidth, state.rowHeight]).toEqual([cols, colW, rowH]);
    expect(state.totalHeight).toBe(Math.ceil(10 / cols) * rowH);
  });

  it('places nothing, and no NaN, before the area has a size', () => {
    for (const size of [
      { containerWidth: 0, containerHeight: 0 },
      { containerWidth: 0, containerHeight: 800 },
    ]) {
      const state = grid(size);
      state.items = range(100);
      expect([state.colWidth, state.rowHeight, state.totalHeight]).toEqual([0, 0, 0]);
      expect([state.visibleStartRow, state.visibleEndRow]).toEqual([0, 0]);
      expect(state.visibleRows).toEqual([]);
      expect(state.scrollToItem('item-50', 0, 800)).toBeUndefined();
    }
  });

  it('places nothing for an empty list', () => {
    const state = grid({ containerWidth: 1000, containerHeight: 800 });
    expect(state.visibleRows).toEqual([]);
    expect(state.totalHeight).toBe(0);
  });
});

describe('VirtualGridState rows in view', () => {
  it('holds the rows in view plus the overscan, keyed by row, with flat indices', () => {
    const state = grid({ containerWidth: 1000, containerHeight: 600 });
    state.items = range(10000);
    // rows of 276: in view 0..ceil(600/276)=3, plus 3 overscan
    expect(state.visibleRows.map((r) => r.index)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    const row = state.visibleRows[2]!;
    expect(row.top).toBe(552);
    expect(row.cells.map((c) => c.index)).toEqual([8, 9, 10, 11]);
    expect(row.cells[0]!.item).toBe('item-8');

    state.scrollTop = 276 * 100 + 10;
    expect(state.visibleStartRow).toBe(100);
    expect(state.visibleEndRow).toBe(103);
    expect(state.visibleRows.map((r) => r.index)).toEqual([
      97, 98, 99, 100, 101, 102, 103, 104, 105, 106,
    ]);
    const cells = state.visibleRows.reduce((n, r) => n + r.cells.length, 0);
    expect(cells).toBeLessThan(50);
  });

  it('gives a short last row and no row past the last item', () => {
    const state = grid({ containerWidth: 1000, containerHeight: 600 });
    state.items = range(10);
    expect(state.totalRows).toBe(3);
    expect(state.visibleRows.map((r) => r.cells.length)).toEqual([4, 4, 2]);
    state.scrollTop = 100000; // past the end: nothing beyond the last row
    expect(state.visibleRows).toEqual([]);
    state.scrollTop = state.totalHeight - 600;
    expect(state.visibleRows.at(-1)!.index).toBe(2);
  });

  it('hands out a row that keeps its place and items as the same object, and a changed one anew', () => {
    const state = grid({ containerWidth: 1000, containerHeight: 600 });
    const items = range(100);
    state.items = items;
    const byIndex = () => new Map(state.visibleRows.map((r) => [r.index, r]));
    const before = byIndex(); // rows 0..6

    state.scrollTop = 276 * 2; // rows 0..8: two come in, none go
    const scrolled = byIndex();
    expect([...scrolled.keys()]).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
    for (const [r, row] of before) expect(scrolled.get(r)).toBe(row);

    // A new list: the row holding the replaced item (index 13, row 3) and the rows whose items
    // moved after a removal (row 5 on) are new; the untouched ones stay.
    const next = [...items];
    next[13] = 'renamed';
    next.splice(20, 1);
    state.items = next;
    const changed = byIndex();
    for (const r of [0, 1, 2, 4]) expect(changed.get(r)).toBe(scrolled.get(r));
    for (const r of [3, 5, 6, 7, 8]) expect(changed.get(r)).not.toBe(scrolled.get(r));
    expect(changed.get(3)!.cells.map((c) => c.item)).toContain('renamed');
    expect(changed.get(5)!.cells[0]!.item).toBe('item-21');

    // Other columns: every row is laid out anew.
    state.containerWidth = 600;
    const narrow = byIndex();
    expect([...narrow.values()].some((row) => [...changed.values()].includes(row))).toBe(false);
    expect(narrow.get(1)!.cells.map((c) => c.index)).toEqual([2, 3]);
  });
});

describe('VirtualGridState.scrollToItem', () => {
  const state = grid({ containerWidth: 1000, containerHeight: 600 });
  state.items = range(100);
  // rows of 276 pixels, 4 columns
  it.each([
    { name: 'fully visible: no scroll', key: 'item-5', top: 0, height: 600, to: undefined },
    {
      name: 'two rows below the view: bottom meets bottom',
      key: 'item-12',
      top: 0,
      height: 600,
      to: 4 * 276 - 600,
    },
    { name: 'partly below', key: 'item-8', top: 0, height: 600, to: 3 * 276 - 600 },
    { name: 'above the view: top meets top', key: 'item-0', top: 300, height: 600, to: 0 },
    { name: 'last item', key: 'item-99', top: 0, height: 600, to: 25 * 276 - 600 },
    { name: 'not listed', key: 'nope', top: 0, height: 600, to: undefined },
  ])('$name', ({ key, top, height, to }) => {
    expect(state.scrollToItem(key, top, height)).toBe(to);
  });
});

describe('VirtualListState', () => {
  it('measures its length with padding and gaps', () => {
    const state = list({ itemSize: 50, gap: 4, padding: 2 });
    expect(state.totalSize).toBe(0);
    state.items = range(3);
    expect(state.totalSize).toBe(162);
    expect(state.slotSize).toBe(54);
  });

  it('holds the items in view plus the overscan along its axis', () => {
    const vertical = list({ itemSize: 60, overscan: 5, containerWidth: 300, containerHeight: 600 });
    vertical.items = range(10000);
    expect(vertical.visibleItems.map((s) => s.index)).toEqual(
      Array.from({ length: 16 }, (_, i) => i),
    );
    vertical.scrollPos = 60 * 5000;
    const shown = vertical.visibleItems.map((s) => s.index);
    expect([shown[0], shown.at(-1)]).toEqual([4995, 5015]);
    expect(vertical.visibleItems[0]!.pos).toBe(4995 * 60);

    const horizontal = list({
      direction: 'horizontal',
      itemSize: 32,
      gap: 4,
      padding: 2,
      overscan: 5,
      containerWidth: 180,
      containerHeight: 36,
    });
    horizontal.items = range(50);
    expect(horizontal.containerSize).toBe(180);
    // visEnd = ceil((180 - 2) / 36) = 5, plus 5
    expect(horizontal.visibleItems.map((s) => s.index)).toEqual(
      Array.from({ length: 11 }, (_, i) => i),
    );
    expect(horizontal.visibleItems[3]!.pos).toBe(2 + 3 * 36);
    horizontal.scrollPos = 100000;
    expect(horizontal.visibleItems).toEqual([]);
  });

  it('places nothing without items or without a slot size', () => {
    const empty = list({ itemSize: 50, containerHeight: 500 });
    expect(empty.visibleItems).toEqual([]);
    const zero = list({ itemSize: 0, containerHeight: 500 });
    zero.items = range(5);
    expect(zero.visibleItems).toEqual([]);
    expect(zero.scrollToItem('item-1', 0, 500)).toBeUndefined();
  });

  it.each([
    { name: 'in view', key: 'item-2', start: 0, size: 200, to: undefined },
    { name: 'past the end', key: 'item-9', start: 0, size: 200, to: 2 + 9 * 54 + 50 - 200 + 2 },
    { name: 'before the start', key: 'item-1', start: 300, size: 200, to: 2 + 54 - 2 },
    { name: 'the first, scrolled away', key: 'item-0', start: 10, size: 200, to: 0 },
    { name: 'not listed', key: 'x', start: 0, size: 200, to: undefined },
  ])('scrollToItem: $name', ({ key, start, size, to }) => {
    const state = list({ itemSize: 50, gap: 4, padding: 2 });
    state.items = range(20);
    expect(state.scrollToItem(key, start, size)).toBe(to);
  });
});
