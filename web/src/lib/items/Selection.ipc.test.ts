// The selection over a real Source on a korvo-ipc library, with the files on disk so that
// renames go through the file system.
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { execute } from '$lib/db/client';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { queryFolder } from './browse-query';
import { pendingItemCase, selectionCases, type ListDriver } from './selection-cases.svelte';
import { Selection, syncSelectionToUrl } from './Selection.svelte';
import { Source } from './Source.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => {}, replaceState: () => {} }));

let folder: GrantedFolder | undefined;
const sources: Source[] = [];
let count = 0;

beforeAll(async () => {
  if (korvoIpcAvailable()) folder = await openGrantedFolder({ database: true });
});
afterAll(() => folder?.close());
afterEach(() => {
  for (const s of sources.splice(0)) s.destroy();
  vi.restoreAllMocks();
});

/** Makes the folder hold exactly these files, on disk and in the library. */
async function fill(dir: string, names: string[]) {
  await execute('DELETE FROM photos WHERE parent_path = ?', [dir]);
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir);
  for (const name of names) {
    await writeFile(join(dir, name), name);
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
        "VALUES (?, ?, 0, ?, 'then', 'then')",
      [join(dir, name), name, dir],
    );
  }
}

async function loaded(source: Source, names: string[]) {
  await vi.waitFor(() => {
    expect(source.loading).toBe(false);
    expect(source.rawItems.map((i) => i.filename)).toEqual(names);
  });
}

async function sourceList(names: string[]): Promise<ListDriver & { source: Source; dir: string }> {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const dir = join(folder!.root, `list-${++count}`);
  await fill(dir, names);
  const source = new Source(() => queryFolder(dir));
  sources.push(source);
  await loaded(source, names);
  const selection = new Selection(source);
  return {
    selection,
    source,
    dir,
    items: () => source.items,
    async show(next) {
      await fill(dir, next);
      source.refresh();
      await loaded(source, next);
    },
  };
}

describe.skipIf(!korvoIpcAvailable())('Selection over a Source', () => {
  for (const [name, run] of selectionCases) it(name, () => run(sourceList));

  it('applies the pending item once per navigation', () =>
    pendingItemCase(sourceList, syncSelectionToUrl));

  it('keeps the intent while a filter hides selected items', async () => {
    const { selection, source } = await sourceList(['a.jpg', 'b.png', 'c.jpg']);
    selection.selectAll();
    source.setFilter((i) => i.filename.endsWith('.jpg'));
    expect(selection.selected.map((i) => i.filename)).toEqual(['a.jpg', 'c.jpg']);
    source.setFilter(undefined);
    expect(selection.size).toBe(3);
  });

  it('keeps a renamed item current and selected under its new path', async () => {
    const { selection, source, dir } = await sourceList(['a.jpg', 'b.jpg', 'c.jpg']);
    selection.select([source.items[0]!, source.items[1]!]);
    await source.rename(source.items[1]!, 'z.jpg');
    const state = () => ({
      current: selection.current?.path,
      selected: selection.selected.map((i) => i.path),
    });
    const expected = {
      current: join(dir, 'z.jpg'),
      selected: [join(dir, 'a.jpg'), join(dir, 'z.jpg')],
    };
    expect(state()).toEqual(expected);
    // And after the list is read back from the library.
    source.refresh();
    await loaded(source, ['a.jpg', 'c.jpg', 'z.jpg']);
    expect(state()).toEqual(expected);
    selection.selectRange(source.items[1]!);
    expect(selection.selected.map((i) => i.filename)).toEqual(['c.jpg', 'z.jpg']);
  });
});
