import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { goto } from '$app/navigation';
import type { PreferencesManager } from '$lib/preferences';
import type { SearchQuery } from '$lib/search/types';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { trackOpenDialog } from '$lib/components/ui/dialogs.svelte';
import SearchBar from './SearchBar.svelte';
import { moveActive, scopeLabel, withRecentSearch } from './recent';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

let prefs: PreferencesManager;

beforeEach(() => vi.mocked(goto).mockClear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function bar(props: Record<string, unknown> = {}, recent: string[] = []) {
  const result = render(WithContexts, {
    props: {
      component: SearchBar,
      innerProps: props,
      onpreferences: (p: PreferencesManager) => {
        prefs = p;
        p.set('recentSearches', recent);
      },
    },
  });
  const field = screen.getByRole('combobox') as HTMLInputElement;
  return { field, ...result };
}

function type(field: HTMLInputElement, text: string) {
  field.value = text;
  flushSync(() => field.dispatchEvent(new Event('input', { bubbles: true })));
}

const press = (field: HTMLElement, key: string, init: KeyboardEventInit = {}) =>
  fireEvent.keyDown(field, { key, ...init });

describe('recent searches', () => {
  it('keep one copy of a text, newest first, at most 20', () => {
    expect(withRecentSearch(['b', 'tag:a', 'c'], 'tag:a')).toEqual(['tag:a', 'b', 'c']);
    const full = Array.from({ length: 20 }, (_, i) => `s${i}`);
    const next = withRecentSearch(full, 'new');
    expect(next).toHaveLength(20);
    expect(next[0]).toBe('new');
    expect(next).not.toContain('s19');
  });

  it.each([
    { active: -1, key: 'ArrowUp', want: 2 },
    { active: 0, key: 'ArrowUp', want: 2 },
    { active: 2, key: 'ArrowDown', want: 0 },
    { active: -1, key: 'ArrowDown', want: 0 },
    { active: 1, key: 'ArrowDown', want: 2 },
  ] as const)('$key from $active over three entries gives $want', ({ active, key, want }) => {
    expect(moveActive(active, 3, key)).toBe(want);
  });

  it.each([
    ['/photos/2024', '2024'],
    ['/photos/2024/', '2024'],
    ['/', '/'],
  ])('the pill of %s reads %s', (path, label) => expect(scopeLabel(path)).toBe(label));
});

describe('SearchBar', () => {
  it('shows format of each new value, and the typed text in between', async () => {
    const { field, rerender } = bar({ value: { text: 'beach', type: 'image' } as SearchQuery });
    expect(field.value).toBe('type:image beach');
    type(field, 'something else');
    await rerender({ component: SearchBar, innerProps: { value: { text: 'dog' } } });
    expect(field.value).toBe('dog');
  });

  it('submits a good parse, saves the trimmed text once and leaves the field', async () => {
    const onsubmit = vi.fn();
    const { field } = bar({ onsubmit }, ['older', 'tag:a']);
    field.focus();
    type(field, '  tag:a  ');
    await press(field, 'Enter');
    expect(onsubmit).toHaveBeenCalledWith({ tag: 'a' });
    expect(prefs.get('recentSearches')).toEqual(['tag:a', 'older']);
    expect(document.activeElement).not.toBe(field);
  });

  it('submits blanks as the empty record and saves nothing', async () => {
    const onsubmit = vi.fn();
    const { field } = bar({ onsubmit }, ['x']);
    type(field, '   ');
    await press(field, 'Enter');
    expect(onsubmit).toHaveBeenCalledWith({});
    expect(prefs.get('recentSearches')).toEqual(['x']);
  });

  // A text that is not blank but searches nothing is an error as well: the page would show
  // the empty search under it.
  it.each([
    ['orientation:sideways', "Invalid orientation 'sideways'"],
    ['duplicates:', "Type a value after 'duplicates:'"],
    ['-camera:"" has:', "Type a value after 'camera:'"],
    ['12:30 has:bogus', "Nothing to search for in '12:30 has:bogus'"],
  ])(
    'shows the error of %s under the field, keeps the focus, saves and submits nothing; typing clears it',
    async (text, message) => {
      const onsubmit = vi.fn();
      const { field } = bar({ onsubmit });
      field.focus();
      type(field, text);
      await press(field, 'Enter');
      expect(screen.getByRole('alert').textContent?.trim()).toBe(message);
      expect(field.getAttribute('aria-invalid')).toBe('true');
      expect(document.activeElement).toBe(field);
      expect(onsubmit).not.toHaveBeenCalled();
      expect(prefs.get('recentSearches')).toEqual([]);
      type(field, `${text}x`);
      expect(screen.queryByRole('alert')).toBeNull();
    },
  );

  it('navigates by itself with the scope unless the pill was removed', async () => {
    const { field } = bar({ scope: '/lib/2024' });
    const pill = screen.getByTestId('scope-pill');
    expect(pill.textContent).toContain('2024');
    expect(field.placeholder).toBe('Search in 2024... (Ctrl+K)');
    type(field, 'dog');
    await press(field, 'Enter');
    expect(goto).toHaveBeenLastCalledWith('/browse?q=dog&scope=%2Flib%2F2024', {});

    field.focus();
    await fireEvent.mouseDown(screen.getByRole('button', { name: 'Remove folder scope' }));
    expect(document.activeElement).toBe(field);
    expect(screen.queryByTestId('scope-pill')).toBeNull();
    expect(field.placeholder).toBe('Search... (Ctrl+K)');
    expect(field.style.paddingLeft).toBe('2.25rem');
    type(field, 'cat');
    await press(field, 'Enter');
    expect(goto).toHaveBeenLastCalledWith('/browse?q=cat', {});
  });

  it('brings the pill back when the scope changes, and lets the page handle its removal', async () => {
    const onscopedismiss = vi.fn();
    const { rerender } = bar({ scope: '/a' });
    await fireEvent.mouseDown(screen.getByRole('button', { name: 'Remove folder scope' }));
    expect(screen.queryByTestId('scope-pill')).toBeNull();
    await rerender({ component: SearchBar, innerProps: { scope: '/b', onscopedismiss } });
    expect(screen.getByTestId('scope-pill').textContent).toContain('b');
    await fireEvent.mouseDown(screen.getByRole('button', { name: 'Remove folder scope' }));
    expect(onscopedismiss).toHaveBeenCalledOnce();
    // The page decides: without a new scope the pill stays.
    expect(screen.getByTestId('scope-pill')).toBeTruthy();
  });

  it('offers five recent searches on an empty focused field, moves with wrapping arrows, submits the active one', async () => {
    vi.useFakeTimers();
    const onsubmit = vi.fn();
    const recent = ['a1', 'a2', 'a3', 'a4', 'a5', 'a6'];
    const { field } = bar({ onsubmit }, recent);
    flushSync(() => field.focus());
    expect(field.getAttribute('aria-controls')).toBe('search-recent-list');
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent?.trim())).toEqual(recent.slice(0, 5));
    await press(field, 'ArrowUp');
    expect(field.getAttribute('aria-activedescendant')).toBe('search-recent-4');
    expect(options[4]?.getAttribute('aria-selected')).toBe('true');
    await press(field, 'ArrowDown');
    expect(field.getAttribute('aria-activedescendant')).toBe('search-recent-0');
    await press(field, 'Enter');
    expect(onsubmit).toHaveBeenCalledWith({ text: 'a1' });
    expect(prefs.get('recentSearches').slice(0, 2)).toEqual(['a1', 'a2']);
  });

  it('runs a row on mouse-down and closes the list 200 ms after blur', async () => {
    vi.useFakeTimers();
    const onsubmit = vi.fn();
    const { field } = bar({ onsubmit }, ['x', 'y']);
    flushSync(() => field.focus());
    flushSync(() => field.blur());
    vi.advanceTimersByTime(150);
    flushSync();
    await fireEvent.mouseDown(screen.getByText('y'));
    expect(onsubmit).toHaveBeenCalledWith({ text: 'y' });

    flushSync(() => field.focus());
    type(field, '');
    expect(screen.getAllByRole('option')).toHaveLength(2);
    flushSync(() => field.blur());
    vi.advanceTimersByTime(199);
    flushSync();
    expect(screen.queryAllByRole('option')).toHaveLength(2);
    vi.advanceTimersByTime(1);
    flushSync();
    expect(screen.queryAllByRole('option')).toHaveLength(0);
  });

  it('clears, submitting the empty record and keeping the focus', async () => {
    const onsubmit = vi.fn();
    const { field } = bar({ onsubmit });
    type(field, 'bad:');
    await fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(field.value).toBe('');
    expect(onsubmit).toHaveBeenCalledWith({});
    expect(document.activeElement).toBe(field);
  });

  it('answers Ctrl+K from another field, selecting its text, but not while a dialog is open', () => {
    const { field } = bar({ value: { text: 'dog' } });
    const other = document.createElement('input');
    document.body.append(other);
    other.focus();
    const event = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, cancelable: true });
    other.dispatchEvent(event);
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 3]);

    other.focus();
    const closeDialog = trackOpenDialog();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }));
    expect(document.activeElement).toBe(other);
    closeDialog();
    other.remove();
  });
});
