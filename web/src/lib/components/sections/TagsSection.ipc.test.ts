// The tags section over a real library (korvo-ipc), with the analysis task driven by the test.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import type { PreferencesManager } from '$lib/preferences';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import {
  holdReplies,
  scriptedAi,
  sqlCall,
  type ScriptedAi,
} from '$lib/components/testing/ai-tasks';
import TagsSection from './TagsSection.svelte';

const goto = vi.hoisted(() => vi.fn(async (url: string) => void url));
vi.mock('$app/navigation', () => ({ goto, replaceState: vi.fn() }));

let folder: GrantedFolder | undefined;
let count = 0;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  goto.mockClear();
  vi.restoreAllMocks();
});

/** A photo row, with an analysis row holding `tags` (JSON text or NULL) unless `tags` is absent. */
async function photo(tags?: string[] | null): Promise<Item> {
  const name = `p${++count}.jpg`;
  const path = `${folder!.root}/${name}`;
  await execute(
    'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, created_at, updated_at) ' +
      "VALUES (?, ?, 0, ?, 'image/jpeg', 'then', 'then')",
    [path, name, folder!.root],
  );
  if (tags !== undefined)
    await execute('INSERT INTO photos_ai (path, tags) VALUES (?, ?)', [
      path,
      tags === null ? null : JSON.stringify(tags),
    ]);
  return {
    path,
    filename: name,
    isFolder: false,
    parentPath: folder!.root,
    mimeType: 'image/jpeg',
  };
}

function show(item: Item, ai: ScriptedAi, options: { enabled?: boolean; scope?: string } = {}) {
  const view = render(WithContexts, {
    props: {
      component: TagsSection,
      innerProps: { item },
      tasks: ai.parts,
      scope: () => options.scope,
      onpreferences: (p: PreferencesManager) => p.set('aiEnabled', options.enabled ?? true),
    },
  });
  return {
    show: (next: Item) => view.rerender({ innerProps: { item: next } }),
  };
}

const names = () =>
  [...document.querySelectorAll('[data-testid="tags"] button')].map((b) => b.textContent?.trim());
const empty = () => screen.queryByTestId('tags-empty')?.textContent?.trim();

describe.skipIf(!korvoIpcAvailable())('TagsSection', () => {
  it('shows the stored tags in order; a click searches for the tag within the scope', async () => {
    const item = await photo(['beach', 'sea', 'sunset']);
    show(item, scriptedAi(), { scope: '/lib/Trips' });
    await vi.waitFor(() => expect(names()).toEqual(['beach', 'sea', 'sunset']));
    await fireEvent.click(screen.getByRole('button', { name: 'sea' }));
    expect(goto).toHaveBeenCalledWith('/browse?q=tag%3Asea&scope=%2Flib%2FTrips', {});
  });

  it.each([
    ['no analysis row, AI ready', undefined, true, true, 'No tags available'],
    ['an untagged row, AI ready', null, true, true, 'No tags available'],
    ['AI off', ['beach'], false, true, 'Enable on-device AI in Settings to auto-tag photos'],
    [
      'models missing',
      undefined,
      true,
      false,
      'Enable on-device AI in Settings to auto-tag photos',
    ],
  ])('%s: the empty text follows the gate', async (_name, tags, enabled, ready, text) => {
    const item = await photo(tags === undefined ? undefined : tags === null ? null : []);
    show(item, scriptedAi(ready), { enabled });
    await vi.waitFor(() => expect(empty()).toBe(text));
  });

  it('re-reads on the analysis count; an answer without a row keeps the list', async () => {
    const ai = scriptedAi();
    const item = await photo();
    show(item, ai);
    await vi.waitFor(() => expect(empty()).toBe('No tags available'));

    await execute('INSERT INTO photos_ai (path, tags) VALUES (?, ?)', [item.path, '["dog"]']);
    ai.progress({ processed: 1, total: 2 });
    await vi.waitFor(() => expect(names()).toEqual(['dog']));

    // The row goes (the results were cleared): the next read has no row and changes nothing.
    await execute('DELETE FROM photos_ai WHERE path = ?', [item.path]);
    const reads = holdReplies(sqlCall('photos_ai', item.path));
    ai.progress({ processed: 2 });
    await vi.waitFor(() => expect(reads.count).toBe(1));
    reads.stop();
    await reads.release();
    expect(names()).toEqual(['dog']);
  });

  it("moving from A to B empties the list at once and never shows A's late answer under B", async () => {
    const a = await photo(['cat']);
    const b = await photo(['tree']);
    const c = await photo();
    const ai = scriptedAi();
    const view = show(a, ai);
    await vi.waitFor(() => expect(names()).toEqual(['cat']));

    // A's read is held while B is shown; B's answer comes first, A's later.
    const readsOfA = holdReplies(sqlCall('photos_ai', a.path));
    ai.progress({ processed: 1 });
    await vi.waitFor(() => expect(readsOfA.count).toBe(1));
    readsOfA.stop();
    await view.show(b);
    flushSync();
    expect(names()).toEqual([]);
    await vi.waitFor(() => expect(names()).toEqual(['tree']));
    await readsOfA.release();
    expect(names()).toEqual(['tree']);

    // A photo without a row shows nothing of the previous one.
    await view.show(c);
    flushSync();
    expect(names()).toEqual([]);
    await vi.waitFor(() => expect(empty()).toBe('No tags available'));
  });
});
