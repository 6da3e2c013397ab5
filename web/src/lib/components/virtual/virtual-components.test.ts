import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { createRawSnippet, flushSync } from 'svelte';
import VirtualGrid from './VirtualGrid.svelte';
import VirtualList from './VirtualList.svelte';
import { homeEndFix } from './home-end-fix';
import { gridRowEstimate } from './figures';
import { testCell } from './test-cell.svelte';

// jsdom lays nothing out: the size observer reports the size a test gives it.
let areaSize = { width: 0, height: 0 };
const observers: Array<() => void> = [];
class FakeResizeObserver {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe(target: Element) {
    const fire = () =>
      this.callback(
        [{ target, contentRect: { width: areaSize.width, height: areaSize.height } } as never],
        this as never,
      );
    observers.push(fire);
    fire();
  }
  disconnect() {}
  unobserve() {}
}

const scrollCalls: ScrollToOptions[] = [];
beforeEach(() => {
  areaSize = { width: 1000, height: 600 };
  observers.length = 0;
  scrollCalls.length = 0;
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', {
    configurable: true,
    get: () => areaSize.width,
  });
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
    configurable: true,
    get: () => areaSize.height,
  });
  HTMLElement.prototype.scrollTo = function (
    this: HTMLElement,
    options?: ScrollToOptions | number,
  ) {
    const to = options as ScrollToOptions;
    scrollCalls.push(to);
    if (to.top !== undefined) this.scrollTop = to.top;
    if (to.left !== undefined) this.scrollLeft = to.left;
  } as never;
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const items = Array.from({ length: 10000 }, (_, i) => `p${i}`);
const cell = testCell;

function gridProps(extra: Record<string, unknown> = {}) {
  return {
    items,
    cellSize: 200,
    gap: 8,
    rowGap: 12,
    overscan: 3,
    estimateRowHeight: gridRowEstimate,
    getKey: (s: string) => s,
    cell,
    ...extra,
  };
}

const cellsOf = (container: HTMLElement) => [...container.querySelectorAll('.cell')];

describe('VirtualGrid', () => {
  it('keeps only the rows in view and the overscan, placed absolutely, following the scroll', () => {
    const { container } = render(VirtualGrid<string>, { props: gridProps() });
    const area = container.firstElementChild as HTMLElement;
    const block = area.firstElementChild as HTMLElement;
    expect(block.style.height).toBe(`${2500 * 276}px`);
    expect(cellsOf(container)).toHaveLength(7 * 4);
    const cellBox = cellsOf(container)[0]!.parentElement as HTMLElement;
    expect(cellBox.style.width).toBe('244px');

    area.scrollTop = 2499 * 276;
    area.dispatchEvent(new Event('scroll'));
    flushSync();
    const shown = cellsOf(container).map((c) => Number((c as HTMLElement).dataset.i));
    expect(shown.at(-1)).toBe(9999);
    expect(shown.length).toBeLessThan(40);
    const lastRow = container.querySelector('[data-row="2499"]') as HTMLElement;
    expect(lastRow.style.top).toBe(`${2499 * 276}px`);
  });

  it('shows the rows scrolled in with the elements of the rows scrolled out', () => {
    const { container } = render(VirtualGrid<string>, { props: gridProps() });
    const area = container.firstElementChild as HTMLElement;
    const scrollTo = (row: number) => {
      area.scrollTop = row * 276;
      area.dispatchEvent(new Event('scroll'));
      flushSync();
    };
    scrollTo(10);
    const before = new Set(cellsOf(container));
    // A row on, a few more, then far on: every place is still taken by one of those elements.
    for (const row of [11, 14, 1000, 2400]) {
      scrollTo(row);
      const shown = cellsOf(container);
      expect(shown.every((c) => before.has(c))).toBe(true);
      // The page holds the rows by place, not in the order they are seen in.
      const first = (row - 3) * 4;
      const byItem = shown.toSorted(
        (a, b) => Number((a as HTMLElement).dataset.i) - Number((b as HTMLElement).dataset.i),
      );
      expect(byItem.map((c) => Number((c as HTMLElement).dataset.i))).toEqual(
        Array.from({ length: shown.length }, (_, k) => first + k),
      );
      expect(byItem.map((c) => c.textContent)).toEqual(
        Array.from({ length: shown.length }, (_, k) => `p${first + k}`),
      );
    }
  });

  it('keeps each item still in view in its element while scrolling by parts of a row', () => {
    const { container } = render(VirtualGrid<string>, { props: gridProps() });
    const area = container.firstElementChild as HTMLElement;
    const shownNow = () => {
      area.dispatchEvent(new Event('scroll'));
      flushSync();
      return new Map(cellsOf(container).map((c) => [c, (c as HTMLElement).dataset.i]));
    };
    area.scrollTop = 10 * 276;
    let before = shownNow();
    const elements = new Set(before.keys());
    const rows = () => [...area.firstElementChild!.children];
    const rowOrder = rows();
    // Half a view a step, so the first row in view is cut at a different height each time.
    for (let step = 1; step <= 20; step++) {
      area.scrollTop = 10 * 276 + step * 300;
      const after = shownNow();
      const stillShown = new Set(after.values());
      for (const [element, item] of before)
        if (stillShown.has(item)) expect(after.get(element)).toBe(item);
      for (const element of after.keys()) expect(elements.has(element)).toBe(true);
      // No row was taken out of the page and put back elsewhere.
      expect(rows()).toEqual(rowOrder);
      before = after;
    }
  });

  it('places nothing while the area has no width', () => {
    areaSize = { width: 0, height: 0 };
    const { container } = render(VirtualGrid<string>, { props: gridProps() });
    expect(cellsOf(container)).toHaveLength(0);
    expect((container.firstElementChild!.firstElementChild as HTMLElement).style.height).toBe(
      '0px',
    );
    areaSize = { width: 1000, height: 600 };
    observers.forEach((fire) => fire());
    flushSync();
    expect(cellsOf(container).length).toBeGreaterThan(0);
  });

  it('scrolls a far current item into view, instantly first and smoothly later', async () => {
    const view = render(VirtualGrid<string>, { props: gridProps({ currentItemKey: 'p4000' }) });
    flushSync();
    expect(scrollCalls).toEqual([{ top: 1001 * 276 - 600, behavior: 'instant' }]);
    await view.rerender(gridProps({ currentItemKey: 'p4001' })); // same row, in view
    expect(scrollCalls).toHaveLength(1);
    await view.rerender(gridProps({ currentItemKey: 'p0' }));
    expect(scrollCalls[1]).toEqual({ top: 0, behavior: 'smooth' });
  });
});

describe('VirtualList', () => {
  const item = createRawSnippet((value: () => string, index: () => number) => ({
    render: () => `<span class="cell" data-i="${index()}">${value()}</span>`,
  }));

  it('lays a vertical list of rows by its item size', () => {
    const { container } = render(VirtualList<string>, {
      props: { items, itemSize: 60, overscan: 5, getKey: (s: string) => s, item },
    });
    expect(cellsOf(container)).toHaveLength(16);
    const slot = cellsOf(container)[3]!.parentElement as HTMLElement;
    expect([slot.style.top, slot.style.height]).toEqual(['180px', '60px']);
  });

  it('scrolls sideways when horizontal, to the current item', () => {
    areaSize = { width: 200, height: 36 };
    const { container } = render(VirtualList<string>, {
      props: {
        items: items.slice(0, 100),
        direction: 'horizontal',
        itemSize: 32,
        gap: 4,
        padding: 2,
        overscan: 5,
        getKey: (s: string) => s,
        item,
        currentItemKey: 'p50',
      },
    });
    flushSync();
    const area = container.firstElementChild as HTMLElement;
    expect(area.className).toContain('overflow-x-auto');
    expect((area.firstElementChild as HTMLElement).style.width).toBe(
      `${2 * 2 + 100 * 32 + 99 * 4}px`,
    );
    expect(scrollCalls).toEqual([{ left: 2 + 50 * 36 + 32 - 200 + 2, behavior: 'instant' }]);
    area.dispatchEvent(new Event('scroll'));
    flushSync();
    const shown = cellsOf(container).map((c) => Number((c as HTMLElement).dataset.i));
    expect(shown).toContain(50);
    expect(shown).not.toContain(0);
  });
});

describe('homeEndFix', () => {
  it.each([
    { key: 'Home', shift: false, from: [3, 3], to: [0, 0] },
    { key: 'End', shift: false, from: [3, 5], to: [11, 11] },
    { key: 'End', shift: true, from: [3, 3], to: [3, 11] },
    { key: 'Home', shift: true, from: [3, 6], to: [0, 6] },
  ])('$key with shift=$shift', ({ key, shift, from, to }) => {
    const input = document.createElement('input');
    input.value = 'IMG_001.JPG';
    document.body.append(input);
    const detach = homeEndFix(input);
    input.setSelectionRange(from[0]!, from[1]!);
    const event = new KeyboardEvent('keydown', { key, shiftKey: shift, cancelable: true });
    input.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect([input.selectionStart, input.selectionEnd]).toEqual(to);
    detach();
    const after = new KeyboardEvent('keydown', { key, cancelable: true });
    input.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
    input.remove();
  });
});
