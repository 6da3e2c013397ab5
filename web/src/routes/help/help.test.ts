import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import Page from './+page.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
// The header bar is tested on its own.
vi.mock(
  '$lib/components/layout/HeaderBar.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);

afterEach(cleanup);

describe('help page', () => {
  it('lists the seven filters, the shortcuts and links on-device AI to its settings card', () => {
    render(WithContexts, { props: { component: Page } });
    const [filters, shortcuts] = screen.getAllByRole('table') as [HTMLElement, HTMLElement];
    const rows = [...filters.querySelectorAll('tbody tr')].map((tr) =>
      [...tr.querySelectorAll('td')].map((td) => td.textContent),
    );
    expect(rows.map((r) => r[0])).toEqual([
      'in:',
      'type:',
      'name:',
      'date:',
      'person:',
      'has:',
      'sort:',
    ]);
    expect(rows[6]).toEqual([
      'sort:',
      'sort:date:asc',
      'Sort by date, name, or size (:asc / :desc)',
    ]);
    expect(shortcuts.textContent).toContain('Ctrl+K');
    expect(shortcuts.textContent).not.toContain('⌘');
    const link = screen.getByRole('link', { name: 'on-device AI' });
    expect(link.getAttribute('href')).toBe('/settings#ai-on-device');
    expect(screen.getByText(/is a local-first photo manager/).textContent).toContain('Korvo');
  });
});
