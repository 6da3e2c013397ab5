// The folder sidebar and the folder trail over a real root manager, sync engine and library
// (korvo-ipc), with scripted picker and confirmation answers.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { createTaskParts } from '$lib/app/task-parts';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { page } from '$lib/components/testing/page-state.svelte';
import { queryFolder } from '$lib/items/browse-query';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import type { FolderTree } from '$lib/navigation/folder-tree.svelte';
import { PreferencesManager } from '$lib/preferences';
import { korvoIpcAvailable, openLibrary, type Library } from '$lib/roots/testing';
import BrowseBreadcrumbs from './BrowseBreadcrumbs.svelte';
import FolderTreeView from './FolderTreeView.svelte';

vi.mock('$app/state', () => import('$lib/components/testing/page-state.svelte'));
// A navigation moves the address and the router's page state with it.
vi.mock('$app/navigation', async () => {
  const { page } = await import('$lib/components/testing/page-state.svelte');
  const go = (url: string) => {
    page.url = new URL(url, window.location.href);
    return page.url;
  };
  return {
    goto: async (url: string, options?: { replaceState?: boolean }) => {
      if (options?.replaceState) history.replaceState({}, '', go(url));
      else history.pushState({}, '', go(url));
    },
    replaceState: () => {},
  };
});

const folderInUrl = () => new URL(window.location.href).searchParams.get('folder');
const currentButtons = () =>
  [...document.querySelectorAll('[aria-current="page"]')].map((b) => b.textContent?.trim());
const names = (list: HTMLElement) =>
  [...list.querySelectorAll('button:not([aria-label])')].map((b) => b.textContent?.trim());

describe.skipIf(!korvoIpcAvailable())('folder sidebar and trail', () => {
  let lib: Library;
  let parts: ReturnType<typeof createTaskParts>;
  let prefs: PreferencesManager;
  let tree: FolderTree;
  let trips: string;
  let trips2: string;
  let source: Source | undefined;

  beforeAll(async () => {
    lib = await openLibrary();
    trips = join(lib.home, 'Trips');
    trips2 = join(lib.home, 'Trips2');
    for (const sub of ['Summer/Beach', 'Winter', 'autumn'])
      await mkdir(join(trips, sub), { recursive: true });
    await mkdir(join(trips2, 'x'), { recursive: true });
  });
  afterAll(() => lib?.close());
  afterEach(async () => {
    cleanup();
    source?.destroy();
    source = undefined;
    await parts?.fileWatcher.stopAll();
  });

  function withTasks(component: typeof FolderTreeView | typeof BrowseBreadcrumbs, innerProps = {}) {
    parts = createTaskParts(new PreferencesManager());
    render(WithContexts, {
      props: {
        component,
        innerProps,
        tasks: parts,
        folderTree: true,
        source,
        selection: source ? new Selection(source) : undefined,
        onpreferences: (p: PreferencesManager) => (prefs = p),
        onfoldertree: (t: FolderTree) => (tree = t),
      },
    });
    return parts.rootManager;
  }

  it('connects a folder with Add Folder, opens its folders in name order, marks the open one and forgets a removed root', async () => {
    page.url = new URL('http://localhost/home');
    history.replaceState({}, '', '/home');
    const roots = withTasks(FolderTreeView, { removable: true });
    await roots.load();
    expect(screen.getByText('No folders added yet.')).toBeTruthy();

    await lib.answer(trips);
    await fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    // Connected, opened and synced: the root's twisty stays because it has sub-folders.
    await vi.waitFor(() => expect(folderInUrl()).toBe(trips));
    await vi.waitFor(() => expect(tree.children(trips)?.length).toBe(3), { timeout: 10_000 });
    const list = screen.getByRole('list', { name: 'Folders' });
    expect(screen.getByRole('button', { name: 'Expand Trips' })).toBeTruthy();
    expect(currentButtons()).toEqual(['Trips']);

    // A click on the root opens it and its folders, which are read in name order regardless
    // of case; only a folder with sub-folders gets a twisty.
    await fireEvent.click(within(list).getByRole('button', { name: 'Trips' }));
    await vi.waitFor(() => expect(names(list)).toEqual(['Trips', 'autumn', 'Summer', 'Winter']));
    expect(screen.getByRole('button', { name: 'Expand Summer' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Expand autumn' })).toBeNull();
    expect(prefs.get('expandedFolders')).toEqual([trips]);

    // Opening a folder marks it alone; its twisty opens it in place.
    await fireEvent.click(within(list).getByRole('button', { name: 'Summer' }));
    await vi.waitFor(() => expect(currentButtons()).toEqual(['Summer']));
    expect(folderInUrl()).toBe(join(trips, 'Summer'));
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Summer' }));
    await vi.waitFor(() =>
      expect(names(list)).toEqual(['Trips', 'autumn', 'Summer', 'Beach', 'Winter']),
    );
    expect(screen.getByRole('button', { name: 'Collapse Summer' })).toBeTruthy();

    // A root that shares the first one's name as a prefix is a root of its own.
    await lib.answer(trips2);
    await roots.addLocal();
    await vi.waitFor(() =>
      expect(within(list).getByRole('button', { name: 'Trips2' })).toBeTruthy(),
    );
    expect(roots.roots.map((r) => r.rootPath)).toEqual([trips2, trips]);

    // Removing the open folder's root, once confirmed, takes its open nodes and goes home.
    history.replaceState({}, '', `/browse?folder=${encodeURIComponent(join(trips, 'Summer'))}`);
    await lib.answer(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove Trips' }));
    await vi.waitFor(() =>
      expect(within(list).queryByRole('button', { name: 'Trips' })).toBeNull(),
    );
    expect(prefs.get('expandedFolders')).toEqual([]);
    expect(new URL(window.location.href).pathname).toBe('/home');
    await lib.answer(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove Trips2' }));
    await vi.waitFor(() => expect(screen.getByText('No folders added yet.')).toBeTruthy());
  });

  it('trails a folder from the root that holds it, with the folders in between in a menu', async () => {
    // The library of the previous case is gone with its roots; connect both again.
    const roots = withTasks(FolderTreeView);
    await roots.load();
    for (const path of [trips, trips2]) {
      await lib.answer(path);
      await roots.addLocal();
    }
    cleanup();
    await parts.fileWatcher.stopAll();

    const crumbs = () =>
      [...document.querySelectorAll('nav[aria-label="Breadcrumbs"] > *')]
        .map((e) => (e.tagName === 'BUTTON' ? `[${e.textContent?.trim()}]` : e.textContent?.trim()))
        .filter(Boolean);
    const beach = join(trips, 'Summer', 'Beach');
    const trail = async (folder: string) => {
      source = new Source();
      source.setQuery(() => queryFolder(folder));
      await withTasks(BrowseBreadcrumbs, { folder }).load();
    };

    // Root, the folders between in a menu, the folder itself; its one sub-folder counted.
    await trail(beach);
    await vi.waitFor(() => expect(crumbs()).toEqual(['[Trips]', '[Beach]']));
    await trail(join(trips, 'Summer'));
    await vi.waitFor(() => expect(screen.getByTestId('summary').textContent).toContain('1 item'));
    expect(screen.getByTestId('summary').textContent?.trim()).toBe('· 1 item');
    cleanup();

    await trail(beach);
    const between = screen.getByRole('button', { name: 'Show folders in between' });
    await fireEvent.click(between);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Summer' }));
    await vi.waitFor(() => expect(folderInUrl()).toBe(join(trips, 'Summer')));
    cleanup();

    // "Trips2/x" belongs to Trips2, not to the root whose path is its prefix.
    await trail(join(trips2, 'x'));
    await vi.waitFor(() => expect(crumbs()).toEqual(['[Trips2]', '[x]']));
    cleanup();

    // The root itself: one bold crumb and its three folders.
    await trail(trips);
    await vi.waitFor(() => expect(screen.getByTestId('summary').textContent).toContain('3 items'));
    expect(crumbs()).toEqual(['[Trips]', '· 3 items']);
    cleanup();

    // Outside every root the first crumb is no link and the whole path is walked.
    await trail(join(lib.home, 'else'));
    await vi.waitFor(() => expect(crumbs()).toEqual(['else', '[else]']));
    await fireEvent.click(screen.getByRole('button', { name: 'Show folders in between' }));
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent?.trim())).toEqual(
      lib.home.split('/').filter(Boolean),
    );
  });
});
