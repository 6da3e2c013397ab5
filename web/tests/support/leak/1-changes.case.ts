import { it, vi } from 'vitest';

it('changes what a page, its globals and the environment hold', () => {
  HTMLElement.prototype.scrollTo = () => {};
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', {
    configurable: true,
    get: () => 500,
  });
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, value: 3 });
  window.matchMedia = vi.fn();
  Reflect.set(window, 'korvoLeftOver', 1);
  process.env.KORVO_LEFT_OVER = '1';
  localStorage.setItem('k', 'v');
  document.cookie = 'c=1';
  document.body.innerHTML = '<button>Add</button>';
  document.documentElement.setAttribute('data-theme', 'dark');
  document.title = 'left over';
  history.replaceState(null, '', '/somewhere?x=1');
  vi.useFakeTimers();
});
