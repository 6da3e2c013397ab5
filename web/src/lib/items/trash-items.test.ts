// Which item becomes current when items go to the trash; the trash itself is the source's.
import { describe, expect, it, vi } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import { trashItems } from './trash-items';

const item = (name: string): Item => ({ path: `/r/${name}`, filename: name, isFolder: false });
const list = ['a', 'b', 'c', 'd', 'e'].map(item);

function setup(current: string | undefined) {
  const source = { items: list, trash: vi.fn(() => new Promise<void>(() => {})) };
  const selection = {
    currentId: current && `/r/${current}`,
    setCurrent: vi.fn(),
    clear: vi.fn(),
  };
  return { source, selection };
}

describe('trashItems', () => {
  it.each([
    ['the current item alone', 'c', ['c'], 'd'],
    ['the current item and the ones after it', 'c', ['c', 'd', 'e'], 'b'],
    ['the two last items, the last current', 'e', ['d', 'e'], 'c'],
    ['items around the current one, in any order', 'c', ['d', 'b', 'c'], 'e'],
    ['the first item, current', 'a', ['a'], 'b'],
    ['every item', 'b', ['a', 'b', 'c', 'd', 'e'], null],
  ])('moves the current item on when trashing %s', (_, current, names, expected) => {
    const { source, selection } = setup(current);
    const items = names.map(item);
    trashItems(source, selection, items);
    if (expected === null) {
      expect(selection.clear).toHaveBeenCalledOnce();
      expect(selection.setCurrent).not.toHaveBeenCalled();
    } else {
      expect(selection.setCurrent.mock.calls).toEqual([[item(expected)]]);
      expect(selection.clear).not.toHaveBeenCalled();
    }
    // Started, not awaited: the source's trash never settles here.
    expect(source.trash.mock.calls).toEqual([[items]]);
  });

  it.each([
    ['not among the items', 'a'],
    ['absent', undefined],
  ])('leaves the selection alone when the current item is %s', (_, current) => {
    const { source, selection } = setup(current);
    trashItems(source, selection, [item('c')]);
    expect(selection.setCurrent).not.toHaveBeenCalled();
    expect(selection.clear).not.toHaveBeenCalled();
    expect(source.trash).toHaveBeenCalledOnce();
  });

  it('does nothing without items', () => {
    const { source, selection } = setup('a');
    trashItems(source, selection, []);
    expect(source.trash).not.toHaveBeenCalled();
    expect(selection.clear).not.toHaveBeenCalled();
  });
});
