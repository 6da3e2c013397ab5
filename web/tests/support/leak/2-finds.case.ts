import { expect, it, vi } from 'vitest';

it('finds the page as a process of its own would', () => {
  expect(HTMLElement.prototype.scrollTo).toBeUndefined();
  expect(document.createElement('div').clientWidth).toBe(0);
  expect(window.devicePixelRatio).toBe(1);
  expect(window.matchMedia).toBeUndefined();
  expect(Reflect.get(window, 'korvoLeftOver')).toBeUndefined();
  expect(process.env.KORVO_LEFT_OVER).toBeUndefined();
  expect(localStorage.length).toBe(0);
  expect(document.cookie).toBe('');
  expect(document.body.innerHTML).toBe('');
  expect(document.documentElement.getAttributeNames()).toEqual([]);
  expect(document.title).toBe('');
  expect(location.pathname + location.search).toBe('/');
  expect(vi.isFakeTimers()).toBe(false);
});
