import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { PreferencesManager } from './PreferencesManager.svelte';
import { applyThemeEffect } from './theme.svelte';

/** The desktop's light or dark setting, which the test can flip. */
class FakeColourScheme {
  matches: boolean;
  listeners = new Set<() => void>();
  constructor(dark: boolean) {
    this.matches = dark;
  }
  query = (q: string) => {
    expect(q).toBe('(prefers-color-scheme: dark)');
    return {
      get matches() {
        return scheme.matches;
      },
      addEventListener: (_: string, fn: () => void) => this.listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => this.listeners.delete(fn),
    } as unknown as MediaQueryList;
  };
  flip(dark: boolean) {
    this.matches = dark;
    for (const fn of this.listeners) fn();
  }
}

let scheme: FakeColourScheme;
const theme = () => document.documentElement.getAttribute('data-theme');

beforeEach(() => {
  scheme = new FakeColourScheme(true);
  window.matchMedia = scheme.query;
});
afterEach(() => {
  document.documentElement.removeAttribute('data-theme');
});

describe('the theme effect', () => {
  it('follows the preference, and the desktop setting only while it is "system"', () => {
    const prefs = new PreferencesManager();
    const stop = $effect.root(() => applyThemeEffect(() => prefs.get('theme')));
    flushSync();
    expect(theme()).toBe('dark');
    scheme.flip(false);
    expect(theme()).toBe('light');

    prefs.set('theme', 'dark');
    flushSync();
    expect(theme()).toBe('dark');
    expect(scheme.listeners.size).toBe(0);
    scheme.flip(true);
    scheme.flip(false);
    expect(theme()).toBe('dark');

    prefs.set('theme', 'light');
    flushSync();
    expect(theme()).toBe('light');

    // Back to "system": the current desktop setting applies at once.
    scheme.flip(true);
    prefs.set('theme', 'system');
    flushSync();
    expect(theme()).toBe('dark');
    expect(scheme.listeners.size).toBe(1);

    stop();
    expect(scheme.listeners.size).toBe(0);
  });
});
