import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { parse } from '$lib/search/parser';
import { isEmptyQuery } from '$lib/search/types';
import { shortcutFor } from '$lib/views/layouts/shortcuts';
import Page from './+page.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
// The header bar is tested on its own.
vi.mock(
  '$lib/components/layout/HeaderBar.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);

afterEach(cleanup);

function tables() {
  render(WithContexts, { props: { component: Page } });
  const [filters, keys] = screen.getAllByRole('table') as [HTMLElement, HTMLElement];
  const cells = (table: HTMLElement) =>
    [...table.querySelectorAll('tbody tr')].map((tr) =>
      [...tr.querySelectorAll('td')].map((td) => td.textContent?.trim() ?? ''),
    );
  const keyRows = [...keys.querySelectorAll('tbody tr')].map((tr) => ({
    keys: [...tr.querySelectorAll('kbd')].map((k) => k.textContent?.trim() ?? ''),
    action: tr.querySelectorAll('td')[1]?.textContent?.trim() ?? '',
  }));
  return { filters: cells(filters), keys: keyRows };
}

describe('help page', () => {
  it('lists the whole search language, each example a search of its own keyword', () => {
    const { filters } = tables();
    expect(filters.map((r) => r[0])).toEqual([
      'in:',
      'folder:',
      'type:',
      'name:',
      'filename:',
      'date:',
      'similar:',
      'duplicates:',
      'person:',
      'near:',
      'camera:',
      'tag:',
      'before:',
      'after:',
      'orientation:',
      'has:',
      'sort:',
      '-',
    ]);
    for (const [filter, example] of filters) {
      expect(example?.startsWith(filter as string), example).toBe(true);
      const parsed = parse(example as string);
      expect(parsed.ok && !isEmptyQuery(parsed.value), example).toBe(true);
    }
    const exclusion = filters.at(-1)?.[2];
    for (const negated of ['-camera:', '-tag:', '-has:']) expect(exclusion).toContain(negated);
    expect(filters.find((r) => r[0] === 'has:')?.[2]).toContain('faces, tags, location');
    expect(filters.find((r) => r[0] === 'orientation:')?.[2]).toBe('landscape, portrait, square');
  });

  it('lists every key the window answers, as the handlers read them', () => {
    const { keys } = tables();
    const listed = keys.flatMap((r) => r.keys);
    for (const key of [
      'Ctrl+K',
      '→',
      '↓',
      '←',
      '↑',
      'j',
      'k',
      'h',
      'l',
      'Enter',
      'Delete',
      'F2',
      'Esc',
    ])
      expect(listed).toContain(key);
    expect(listed.join(' ')).not.toContain('⌘');
    // Each listed browse key is one the key handler answers.
    const named: Record<string, string> = {
      '→': 'ArrowRight',
      '↓': 'ArrowDown',
      '←': 'ArrowLeft',
      '↑': 'ArrowUp',
      Esc: 'Escape',
    };
    const browse = keys.slice(1, -2);
    for (const row of browse)
      for (const key of row.keys)
        expect(
          shortcutFor(new KeyboardEvent('keydown', { key: named[key] ?? key }), false),
          key,
        ).toBeDefined();
    expect(keys.find((r) => r.keys.includes('F2'))?.action).toBe('Rename the current item');
    expect(keys.at(-1)).toEqual({
      keys: ['Esc'],
      action: 'In the name editor: stop, renaming nothing',
    });
  });

  it('links on-device AI to its settings card and names the product', () => {
    render(WithContexts, { props: { component: Page } });
    const link = screen.getByRole('link', { name: 'on-device AI' });
    expect(link.getAttribute('href')).toBe('/settings#ai-on-device');
    expect(screen.getByText(/is a local-first photo manager/).textContent).toContain('Korvo');
  });
});
