import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { queryFolder } from '$lib/items/browse-query';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { confirm } from '$lib/platform/dialog';
import { toast } from '$lib/toast';
import WithContexts from '../testing/WithContexts.svelte';
import EditableFilename from './EditableFilename.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(), replaceState: vi.fn() }));
// The window shell's message box cannot open here: its answer is scripted.
vi.mock(import('$lib/platform/dialog'), async (importOriginal) => ({
  ...(await importOriginal()),
  confirm: vi.fn(async () => true),
}));

let folder: GrantedFolder | undefined;
let source: Source;
let selection: Selection;
let dir = '';
let count = 0;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
});
afterAll(() => folder?.close());
afterEach(() => {
  cleanup();
  source?.destroy();
  toast.clear();
  vi.restoreAllMocks();
});

/** A folder of real files with their rows, listed by a Source with a Selection over it. */
async function library(names: string[]) {
  dir = join(folder!.root, `case-${++count}`);
  await mkdir(dir);
  for (const name of names) {
    const path = join(dir, name);
    await writeFile(path, name);
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
        "VALUES (?, ?, 0, ?, 'then', 'then')",
      [path, name, dir],
    );
  }
  vi.spyOn(console, 'log').mockImplementation(() => {});
  source = new Source(() => queryFolder(dir));
  selection = new Selection(source);
  await vi.waitFor(() => expect(source.items).toHaveLength(names.length));
}

const listed = (name: string) => source.items.find((i) => i.filename === name) as Item;

function show(item: Item, props: Record<string, unknown> = {}) {
  return render(WithContexts, {
    props: { component: EditableFilename, innerProps: { item, ...props }, source, selection },
  });
}

async function startEditing(name: string) {
  const view = show(listed(name));
  await fireEvent.click(screen.getByText(name));
  await tick();
  await tick();
  return { view, field: screen.getByRole('textbox', { name: 'File name' }) as HTMLInputElement };
}

describe.skipIf(!korvoIpcAvailable())('EditableFilename', () => {
  it('a click on a name not current makes it current and selects the stem', async () => {
    await library(['IMG_0001.JPG', 'b.jpg']);
    selection.setCurrent(listed('b.jpg'));
    const outer = vi.fn();
    document.body.addEventListener('click', outer);
    const { field } = await startEditing('IMG_0001.JPG');
    document.body.removeEventListener('click', outer);
    expect(selection.currentId).toBe(join(dir, 'IMG_0001.JPG'));
    expect(outer).not.toHaveBeenCalled();
    expect(field.value).toBe('IMG_0001.JPG');
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 8]);
  });

  it('selects a name that starts with its only dot whole', async () => {
    await library(['.profile']);
    const { field } = await startEditing('.profile');
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 8]);
  });

  it('Enter renames the file through the source, trimmed; keys stop at the editor', async () => {
    await library(['old.jpg']);
    const shortcut = vi.fn();
    window.addEventListener('keydown', shortcut);
    const { field } = await startEditing('old.jpg');
    await fireEvent.input(field, { target: { value: '  new.jpg ' } });
    await fireEvent.keyDown(field, { key: 'j' });
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    field.dispatchEvent(enter);
    flushSync();
    window.removeEventListener('keydown', shortcut);
    expect(shortcut).not.toHaveBeenCalled();
    expect(enter.defaultPrevented).toBe(true);
    expect(screen.queryByRole('textbox')).toBeNull();
    await vi.waitFor(() => expect(existsSync(join(dir, 'new.jpg'))).toBe(true));
    expect(existsSync(join(dir, 'old.jpg'))).toBe(false);
    expect(source.items.map((i) => i.filename)).toEqual(['new.jpg']);
  });

  it.each([
    // [typed, answer, the file afterwards, the question asked]
    ['Blumenwiese', false, 'Blume im Garten.jpg', 'Remove Extension'],
    ['Blumenwiese', true, 'Blumenwiese', 'Remove Extension'],
    ['Blume im Garten.png', false, 'Blume im Garten.jpg', 'Change Extension'],
    ['Blumenwiese.jpg', false, 'Blumenwiese.jpg', undefined],
  ])('%s (answered %s): asks before the extension goes', async (typed, answer, after, title) => {
    await library(['Blume im Garten.jpg']);
    vi.mocked(confirm).mockClear().mockResolvedValueOnce(answer);
    const { field } = await startEditing('Blume im Garten.jpg');
    // The stem is selected first, as ever.
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 15]);
    await fireEvent.input(field, { target: { value: typed } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    if (title) {
      await vi.waitFor(() => expect(confirm).toHaveBeenCalledTimes(1));
      expect(vi.mocked(confirm).mock.calls[0]?.[1]).toMatchObject({ title, kind: 'warning' });
    }
    await vi.waitFor(() => expect(existsSync(join(dir, after))).toBe(true));
    expect(source.items.map((i) => i.filename)).toEqual([after]);
    if (!title) expect(confirm).not.toHaveBeenCalled();
  });

  it('commits nothing for an unchanged or empty name, or after Escape and a blur', async () => {
    await library(['keep.jpg']);
    const rename = vi.spyOn(source, 'rename');
    for (const value of ['keep.jpg', '   ', ' keep.jpg ']) {
      const { field, view } = await startEditing('keep.jpg');
      await fireEvent.input(field, { target: { value } });
      await fireEvent.blur(field);
      expect(screen.queryByRole('textbox')).toBeNull();
      view.unmount();
    }
    const { field } = await startEditing('keep.jpg');
    await fireEvent.input(field, { target: { value: 'other.jpg' } });
    await fireEvent.keyDown(field, { key: 'Escape' });
    await fireEvent.blur(field);
    expect(rename).not.toHaveBeenCalled();
    expect(existsSync(join(dir, 'keep.jpg'))).toBe(true);
  });

  it('shows a refused name rolled back with the source toast', async () => {
    await library(['a.jpg', 'taken.jpg']);
    const { field } = await startEditing('a.jpg');
    await fireEvent.input(field, { target: { value: 'sub/b.jpg' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await vi.waitFor(() => expect(toast.toasts).toHaveLength(1));
    expect(toast.toasts[0]!.message).toMatch(/^Failed to rename: /);
    expect(source.items.map((i) => i.filename)).toEqual(['a.jpg', 'taken.jpg']);
    expect(existsSync(join(dir, 'a.jpg'))).toBe(true);
  });

  it('leaves clicks with a modifier, or with several selected, to the layout', async () => {
    await library(['x.jpg', 'y.jpg']);
    show(listed('x.jpg'));
    await fireEvent.click(screen.getByText('x.jpg'), { ctrlKey: true });
    expect(selection.currentId).toBeUndefined();
    selection.select([listed('x.jpg'), listed('y.jpg')]);
    await fireEvent.click(screen.getByText('x.jpg'));
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByText('x.jpg').getAttribute('role')).toBeNull();
  });

  it('ends editing without a commit when the item changes to another path', async () => {
    await library(['one.jpg', 'two.jpg']);
    const rename = vi.spyOn(source, 'rename');
    const { view, field } = await startEditing('one.jpg');
    await fireEvent.input(field, { target: { value: 'changed.jpg' } });
    await view.rerender({ innerProps: { item: listed('two.jpg') } });
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByText('two.jpg')).toBeTruthy();
    expect(rename).not.toHaveBeenCalled();
  });
});
