import { describe, expect, it } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import { shownIndex, stepFrom } from './carousel';
import { chooseLayout, isLayoutId } from './registry';
import { shortcutFor } from './shortcuts';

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
