import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterMicrotasks } from '$lib/bridge/testing';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import Page from './+page.svelte';
import { formatEntryDate, type Changelog } from './changelog';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
// The header bar is tested on its own.
vi.mock(
  '$lib/components/layout/HeaderBar.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const fixture: Changelog = {
  generated: '2026-03-26T00:00:00.000Z',
  entries: [
    {
      date: '2026-03-25',
      version: '2.0.0',
      changes: [
        { type: 'fix', description: 'First fix' },
        { type: 'feat', description: 'A new feature' },
        { type: 'perf', description: 'Faster thumbnails' },
        { type: 'fix', description: 'Second fix' },
      ],
    },
    { date: '2026-01-01', changes: [{ type: 'fix', description: 'Lonely fix' }] },
  ],
};

function serve(body: unknown, ok = true) {
  const fetcher = vi.fn(async () => ({ ok, json: async () => body }) as Response);
  vi.stubGlobal('fetch', fetcher);
  return fetcher;
}

function open() {
  render(WithContexts, { props: { component: Page } });
}

describe("what's new", () => {
  it('reads a calendar date as the same local day in any time zone', () => {
    expect(formatEntryDate('2026-03-25', 'en-US')).toBe('March 25, 2026');
    expect(formatEntryDate('2026-01-01', 'en-US')).toBe('January 1, 2026');
    expect(formatEntryDate('2026-12-31', 'en-US')).toBe('December 31, 2026');
  });

  it('lists entries in file order with features only and the hidden fixes counted', async () => {
    const fetcher = serve(fixture);
    open();
    const entries = (await screen.findAllByTestId('changelog-entry')) as [HTMLElement, HTMLElement];
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher).toHaveBeenCalledWith('/changelog.json');
    expect(entries.map((e) => e.querySelector('h2')?.textContent)).toEqual([
      'v2.0.0',
      '(unversioned)',
    ]);
    expect(entries[0].textContent).toContain(formatEntryDate('2026-03-25'));
    expect(entries[0].textContent).toContain('A new feature');
    expect(entries[0].textContent).toContain('3 bug/performance fixes');
    expect(entries[0].textContent).not.toContain('First fix');
    // An entry with only fixes keeps its heading, with the singular.
    expect(entries[1].textContent).toContain('1 bug/performance fix');
    expect(entries[1].textContent).not.toContain('fixes');
  });

  it('shows fixes and performance changes in file order when the box is ticked', async () => {
    serve(fixture);
    open();
    await screen.findAllByTestId('changelog-entry');
    const box = screen.getByRole('checkbox', { name: 'Show bug and performance fixes' });
    expect((box as HTMLInputElement).checked).toBe(false);
    await fireEvent.click(box);
    const [first] = screen.getAllByTestId('changelog-entry') as [HTMLElement];
    const items = [...first.querySelectorAll('li')].map((li) => li.dataset.type);
    expect(items).toEqual(['fix', 'feat', 'perf', 'fix']);
    expect(first.textContent).not.toContain('bug/performance');
  });

  it('says so when there are no entries', async () => {
    serve({ generated: '', entries: [] });
    open();
    expect(await screen.findByText('No changes to show.')).toBeTruthy();
  });

  it.each([
    [
      'a failed fetch',
      () =>
        vi.stubGlobal(
          'fetch',
          vi.fn(async () => Promise.reject(new Error('x'))),
        ),
    ],
    ['a missing file', () => serve({}, false)],
    ['a file of the wrong shape', () => serve({ entries: [{ date: 1 }] })],
  ])('stays on "Loading..." after %s', async (_name, setup) => {
    setup();
    open();
    // The page has had its answer and done what it does with it.
    const fetched = vi.mocked(fetch);
    await vi.waitFor(() => expect(fetched).toHaveBeenCalled());
    await Promise.allSettled(fetched.mock.results.map((r) => r.value));
    await afterMicrotasks();
    expect(screen.getByText('Loading...')).toBeTruthy();
    await waitFor(() => expect(screen.queryByTestId('changelog-entry')).toBeNull());
  });
});
