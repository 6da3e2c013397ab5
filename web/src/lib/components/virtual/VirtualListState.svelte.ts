/**
 * The arithmetic of a virtual list along one axis: total size and the items in view (plus
 * the overscan). Like the grid's, it holds no page elements and reads only its inputs.
 */
import { indexOfKey, type KeyOf } from './VirtualGridState.svelte';

export type ListDirection = 'vertical' | 'horizontal';

export interface ListSlot<T> {
  item: T;
  index: number;
  /** Offset along the axis. */
  pos: number;
}

export class VirtualListState<T> {
  /** Client size of the scroll area. */
  containerWidth = $state(0);
  containerHeight = $state(0);
  /** Scroll offset along the axis. */
  scrollPos = $state(0);
  items: readonly T[] = $state.raw([]);
  direction: ListDirection = $state('vertical');
  /** Size of one item along the axis. */
  itemSize = $state(0);
  gap = $state(0);
  overscan = $state(3);
  /** Space before the first and after the last item. */
  padding = $state(0);
  getKey: KeyOf<T> = $state.raw((item) => String(item));

  readonly containerSize = $derived(
    this.direction === 'horizontal' ? this.containerWidth : this.containerHeight,
  );
  readonly slotSize = $derived(this.itemSize + this.gap);

  readonly totalSize = $derived.by(() => {
    const count = this.items.length;
    if (count === 0) return 0;
    return 2 * this.padding + count * this.itemSize + (count - 1) * this.gap;
  });

  readonly visibleItems: ListSlot<T>[] = $derived.by(() => {
    const items = this.items;
    const { slotSize, padding } = this;
    if (items.length === 0 || slotSize <= 0) return [];
    const visStart = Math.floor((this.scrollPos - padding) / slotSize);
    const visEnd = Math.ceil((this.scrollPos + this.containerSize - padding) / slotSize);
    const first = Math.max(0, visStart - this.overscan);
    const last = Math.min(items.length - 1, visEnd + this.overscan);
    const slots: ListSlot<T>[] = [];
    for (let i = first; i <= last; i++) {
      slots.push({ item: items[i] as T, index: i, pos: padding + i * slotSize });
    }
    return slots;
  });

  /** Whether an item of this key is in the list. */
  holds(key: string): boolean {
    return indexOfKey(this.items, key, this.getKey) >= 0;
  }

  /** As the grid's: the offset that brings the item into view, or nothing. */
  scrollToItem(key: string, visibleStart: number, visibleSize: number): number | undefined {
    if (this.slotSize <= 0) return undefined;
    const index = indexOfKey(this.items, key, this.getKey);
    if (index < 0) return undefined;
    const itemStart = this.padding + index * this.slotSize;
    const itemEnd = itemStart + this.itemSize;
    if (itemStart < visibleStart) return itemStart - this.padding;
    if (itemEnd > visibleStart + visibleSize) return itemEnd - visibleSize + this.padding;
    return undefined;
  }
}
