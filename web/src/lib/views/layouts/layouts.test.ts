import { describe, expect, it } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import { shownIndex, stepFrom } from './carousel';
import { chooseLayout, isLayoutId } from './registry';
import { shortcutFor } from './shortcuts';
import { focusCurrentCell, followCurrentItem, isTabStop } from './cell-focus';

function key(key: string, init: KeyboardEventInit = {}, target?: HTMLElement) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, ...init });
  (target ?? document.body).dispatchEvent(event);
  return event;
}

/** The action a key gets with the focus on this element. */
function actionOn(element: HTMLElement, name: string, init: KeyboardEventInit = {}) {
  let action: string | undefined = 'none heard';
  const listen = (event: KeyboardEvent) => (action = shortcutFor(event, false));
  window.addEventListener('keydown', listen, { once: true });
  document.body.append(element);
  key(name, init, element);
  element.remove();
  return action;
}

describe('browse shortcuts', () => {
  it.each([
    ['ArrowRight', 'next'],
    ['ArrowDown', 'next'],
    ['j', 'next'],
    ['l', 'next'],
    ['ArrowLeft', 'prev'],
    ['ArrowUp', 'prev'],
    ['k', 'prev'],
    ['h', 'prev'],
    ['Enter', 'open'],
    ['Delete', 'trash'],
    ['Backspace', 'trash'],
    ['F2', 'rename'],
    ['Escape', 'deselect'],
    ['x', undefined],
  ])('%s → %s', (name, want) => {
    expect(actionOn(document.createElement('div'), name)).toBe(want);
  });

  it.each([
    ['a text field', () => document.createElement('input')],
    ['a text area', () => document.createElement('textarea')],
    ['a select box', () => document.createElement('select')],
    [
      'editable content',
      () => {
        const span = document.createElement('span');
        span.contentEditable = 'true';
        // jsdom does not derive it from the attribute.
        Object.defineProperty(span, 'isContentEditable', { value: true });
        return span;
      },
    ],
  ])('are ignored in %s', (_, make) => {
    expect(actionOn(make(), 'j')).toBeUndefined();
    expect(actionOn(make(), 'Delete')).toBeUndefined();
  });

  it('still work on a check box or a button', () => {
    const box = document.createElement('input');
    box.type = 'checkbox';
    expect(actionOn(box, 'j')).toBe('next');
    expect(actionOn(document.createElement('button'), 'ArrowLeft')).toBe('prev');
  });

  it('are ignored with Ctrl, Alt or the command key, and while a dialog is open', () => {
    for (const mod of ['ctrlKey', 'altKey', 'metaKey'])
      expect(actionOn(document.createElement('div'), 'k', { [mod]: true })).toBeUndefined();
    expect(shortcutFor(key('Delete'), true)).toBeUndefined();
    expect(actionOn(document.createElement('div'), 'K', { shiftKey: true })).toBeUndefined();
  });
});

describe('layouts', () => {
  it('fall back to the grid for anything that is not a layout', () => {
    expect(chooseLayout('bogus').id).toBe('grid');
    expect(chooseLayout(null).id).toBe('grid');
    expect(chooseLayout('carousel').name).toBe('Carousel');
    expect(isLayoutId('list')).toBe(true);
    expect(isLayoutId('List')).toBe(false);
  });

  it('carousel shows the current item or the first, and its buttons wrap', () => {
    const items = ['a', 'b', 'c', 'd', 'e'].map((n): Item => ({
      path: `/${n}`,
      filename: n,
      isFolder: false,
    }));
    expect(shownIndex(items, undefined)).toBe(0);
    expect(shownIndex(items, '/gone')).toBe(0);
    expect(shownIndex(items, '/e')).toBe(4);
    expect(shownIndex([], undefined)).toBe(-1);
    expect(stepFrom(4, 5, 1)).toBe(0);
    expect(stepFrom(0, 5, -1)).toBe(4);
  });
});

describe('the focus of the current item', () => {
  // A layout with two cells and the size slider, and a sidebar with a button and a search field.
  function page() {
    document.body.innerHTML = `
      <aside><button id="side">Add</button><input id="search" type="text"></aside>
      <div data-layout="grid">
        <div id="old" tabindex="-1"><span id="inner" tabindex="-1"></span></div>
        <div id="cell" tabindex="0"><span id="name" tabindex="0"></span></div>
        <input id="slider" type="range">
      </div>`;
    return (id: string) => document.getElementById(id) as HTMLElement;
  }

  it.each([
    ['a cell clicked before', 'old', false, 'cell'],
    ['a picture inside a cell clicked before', 'inner', false, 'cell'],
    ['the size slider', 'slider', false, 'cell'],
    ['the sidebar, when the mouse made the item current', 'side', false, 'side'],
    ['the sidebar, when a key made the item current', 'side', true, 'cell'],
    ['nowhere, when a key made the item current', undefined, true, 'cell'],
    ['the search field, even after a key', 'search', true, 'search'],
    ['the name inside the current cell', 'name', true, 'name'],
  ])('from %s', (_, from, byKey, to) => {
    const el = page();
    if (from) el(from).focus();
    else (document.activeElement as HTMLElement | null)?.blur();
    if (byKey) followCurrentItem();
    focusCurrentCell(el('cell'));
    expect(document.activeElement?.id ?? '').toBe(to);
    // A key press is followed once: the next mouse-made change leaves the sidebar alone.
    el('side').focus();
    focusCurrentCell(el('cell'));
    expect(document.activeElement?.id).toBe('side');
  });

  it('puts the Tab stop on the current item, or the first one without', () => {
    expect(isTabStop('/b', '/b', '/a')).toBe(true);
    expect(isTabStop('/a', '/b', '/a')).toBe(false);
    expect(isTabStop('/a', undefined, '/a')).toBe(true);
    expect(isTabStop('/b', undefined, '/a')).toBe(false);
  });
});
