// The start page over a real root manager and library (korvo-ipc), with scripted picker and
// confirmation answers.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createTaskParts } from '$lib/app/task-parts';
import { PreferencesManager, type RecentLocation } from '$lib/preferences';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { formatRelativeTime } from '$lib/format';
import { RootManager } from '$lib/roots';
import { korvoIpcAvailable, openLibrary, type Library } from '$lib/roots/testing';
import HomePage from './+page.svelte';

vi.mock('$app/navigation', () => ({
  goto: async (url: string) => history.pushState({}, '', url),
  replaceState: () => {},
}));
// Each needs contexts of its own and is tested on its own.
vi.mock(
  '$lib/components/layout/HeaderBar.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);
vi.mock(
  '$lib/views/FolderPanel/FolderPanel.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);

const text = () => (document.body.textContent ?? '').replace(/\s+/g, ' ');
const recentNames = () =>
  [...document.querySelectorAll('section button')].map((b) => [
    b.querySelector('span')?.textContent,
    b.querySelector('span:last-child')?.textContent,
  ]);

describe.skipIf(!korvoIpcAvailable())('home page', () => {
  let lib: Library;
  let parts: ReturnType<typeof createTaskParts>;
  let prefs: PreferencesManager;

  beforeAll(async () => {
    lib = await openLibrary();
  });
  afterAll(() => lib?.close());
  afterEach(async () => {
    cleanup();
    await parts?.fileWatcher.stopAll();
  });

  function show() {
    parts = createTaskParts(new PreferencesManager());
    // The root manager works on the page's own preferences (its recent folders).
    const shared = {
      get: (key: 'recentLocations') => prefs.get(key),
      set: (key: 'recentLocations', value: RecentLocation[]) => prefs.set(key, value),
    };
    parts.rootManager = new RootManager(parts.syncProgress, parts.fileWatcher, shared);
    render(WithContexts, {
      props: {
        component: HomePage,
        tasks: parts,
        onpreferences: (p: PreferencesManager) => (prefs = p),
      },
    });
    return parts.rootManager;
  }

  it('adds a root, lists the recent folders of connected roots, opens one and drops a removed root', async () => {
    const trips = join(lib.home, 'Trips');
    const work = join(lib.home, 'Work');
    await mkdir(join(trips, 'Summer'), { recursive: true });
    await mkdir(work);
    history.replaceState({}, '', '/home');
    const roots = show();

    // Loaded on opening: no roots yet.
    await vi.waitFor(() => expect(roots.loaded).toBe(true));
    expect(text()).toContain(
      'Connect a photo folder to get started Add a local folder to begin browsing.',
    );
    expect(screen.getByText(/Korvo/).textContent).toBe('Korvo');
    expect(text()).toContain('Your AI Photo Organizer');

    // "Add Folder" with the picker's answer connects it (and opens it).
    await lib.answer(trips);
    await fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await vi.waitFor(() => expect(roots.roots.map((r) => r.rootPath)).toEqual([trips]));
    history.replaceState({}, '', '/home');
    await vi.waitFor(() =>
      expect(text()).toContain(
        'Pick a folder to start browsing Select a folder from the sidebar to view your photos.',
      ),
    );
    await lib.answer(work);
    await roots.addLocal();
    history.replaceState({}, '', '/home');

    // Newest first; a place under a root that was never connected is left out.
    const visited = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
    const recents: RecentLocation[] = [
      { rootPath: work, folderName: 'Work', visitedAt: visited(5) },
      { rootPath: '/gone', folderName: 'Gone', folderPath: '/gone/x', visitedAt: visited(30) },
      {
        rootPath: trips,
        folderName: 'Summer',
        folderPath: join(trips, 'Summer'),
        visitedAt: visited(60 * 26),
      },
    ];
    prefs.set('recentLocations', recents);
    await vi.waitFor(() => expect(screen.queryByText('Recent')).not.toBeNull());
    expect(recentNames()).toEqual([
      ['Work', formatRelativeTime(recents[0]!.visitedAt)],
      ['Summer', 'Yesterday'],
    ]);
    expect(recentNames()[0]![1]).toBe('5m ago');

    // A click reopens the place through the root manager.
    await fireEvent.click(screen.getByRole('button', { name: /Summer/ }));
    await vi.waitFor(() =>
      expect(new URL(location.href).searchParams.get('folder')).toBe(join(trips, 'Summer')),
    );
    expect(roots.activeRootPath).toBe(trips);

    // A removed root's places are no longer listed.
    await lib.answer(true);
    await roots.remove(roots.roots.find((r) => r.rootPath === work)!);
    await vi.waitFor(() => expect(recentNames().map((r) => r[0])).toEqual(['Summer']));
  });
});
