// A later start's folder reaching the page while it still starts, over a real root manager and
// library (korvo-ipc): the welcome redirect or an unmigrated library must not swallow it.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, describe, expect, it, vi } from 'vitest';
import { markEntered } from '$lib/app/root-redirect';
import { createTaskParts } from '$lib/app/task-parts';
import { query } from '$lib/db/client';
import { PreferencesManager } from '$lib/preferences';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openLibrary, type Library } from '$lib/roots/testing';
import { toast } from '$lib/toast';

vi.mock('$app/state', () => import('$lib/components/testing/page-state.svelte'));
vi.mock('$app/navigation', async () => {
  const { page } = await import('$lib/components/testing/page-state.svelte');
  return {
    goto: async (url: string) => {
      page.url = new URL(url, window.location.href);
      history.pushState({}, '', page.url);
    },
    replaceState: () => {},
  };
});

const offer = (path: string) =>
  (globalThis as unknown as { __korvoEvent: (n: string, p: unknown) => boolean }).__korvoEvent(
    'app://open-folder',
    { path },
  );
const folderInUrl = () => new URL(window.location.href).searchParams.get('folder');

describe.skipIf(!korvoIpcAvailable())('a folder named on a start', () => {
  let lib: Library;
  let parts: ReturnType<typeof createTaskParts> | undefined;
  afterAll(async () => {
    await parts?.fileWatcher.stopAll();
    await lib?.close();
  });

  it('is left with the native side until the first page is chosen, then opened', async () => {
    lib = await openLibrary();
    const folder = join(lib.home, 'Trip');
    await mkdir(folder);
    await lib.grant(folder);
    history.replaceState({}, '', '/');
    const errors = vi.spyOn(toast, 'error');

    parts = createTaskParts(new PreferencesManager());
    // The native side keeps what no listener took and offers it again later.
    const calls = trackCalls();
    expect(offer(folder)).toBe(false);
    await calls.settled();
    expect(folderInUrl()).toBeNull();

    markEntered();
    await vi.waitFor(() => expect(offer(folder)).toBe(true));
    await vi.waitFor(() => expect(folderInUrl()).toBe(folder));
    const roots = await query<{ root_path: string }>(
      'SELECT root_path FROM roots',
      [],
      ['root_path'],
    );
    expect(roots.map((r) => r.root_path)).toEqual([folder]);
    expect(errors).not.toHaveBeenCalled();
  });
});
